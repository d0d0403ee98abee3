/*
 * Checks the text layer between the launcher's web page and its native side: which URLs count as
 * the launcher's own, how a JSON message becomes an invoke or window request, and how scripts and
 * replies are put together. A request must carry the token of the current launch, and the same
 * token is written into the relay script. Parsing yields either a typed request or a message
 * saying what was refused, and the tests pin those messages word for word.
 */
#include "bridge.hpp"

#include <gtest/gtest.h>

using namespace quorvane_launcher;

TEST(Bridge, OwnOrigin) {
    // Scheme and host must match exactly, and only the end, a slash or a query may follow the bare
    // host here. The entry "localhost.evil.example" shares the whole prefix, so comparing prefixes
    // alone would wrongly accept it.
    const std::pair<const char*, bool> cases[] = {
        {"lantern://localhost/", true},
        {"lantern://localhost/index.html", true},
        {"lantern://localhost", true},
        {"lantern://localhost?x", true},
        {"lantern://localhost.evil.example/", false},
        {"lantern://localhost:80/", false},
        {"lantern://other/", false},
        {"https://localhost/", false},
        {"file:///etc/passwd", false},
        {"about:blank", false},
        {"LANTERN://localhost/", false},
    };
    for (const auto& [url, own] : cases)
        EXPECT_EQ(bridge::is_own_url(url), own) << url;
}

TEST(Bridge, Requests) {
    const std::string token = "0123456789abcdef0123456789abcdef";
    // The body is a list of members without braces: "kind":"opener" becomes
    // {"token":"0123...","kind":"opener"}.
    auto msg = [&](std::string body) { return R"({"token":")" + token + R"(",)" + body + "}"; };

    auto invoke =
        bridge::read_request(msg(R"("kind":"invoke","command":"status","args":{"a":[1]})"), token);
    ASSERT_TRUE(invoke);
    auto* inv = std::get_if<bridge::Invoke>(&*invoke);
    ASSERT_TRUE(inv);
    EXPECT_EQ(inv->command, "status");
    // Arguments stay JSON text at this stage; reading their types is left to the command.
    EXPECT_EQ(inv->args_json, R"({"a":[1]})");

    auto no_args = bridge::read_request(msg(R"("kind":"invoke","command":"check")"), token);
    ASSERT_TRUE(no_args);
    // Left-out arguments become an empty object, so a command without any still receives valid
    // JSON.
    EXPECT_EQ(std::get<bridge::Invoke>(*no_args).args_json, "{}");

    const std::pair<const char*, bridge::WindowOp> granted[] = {
        {"minimize", bridge::WindowOp::Minimize},
        {"close", bridge::WindowOp::Close},
        {"start_dragging", bridge::WindowOp::StartDragging},
        {"toggle_maximize", bridge::WindowOp::ToggleMaximize},
    };
    for (const auto& [op, expected] : granted) {
        auto r =
            bridge::read_request(msg(std::string(R"("kind":"window","op":")") + op + "\""), token);
        ASSERT_TRUE(r) << op;
        EXPECT_EQ(std::get<bridge::WindowRequest>(*r).op, expected);
    }

    // Everything else is refused: other window operations, other kinds, a missing or wrong token.
    const std::pair<std::string, const char*> refused[] = {
        {msg(R"("kind":"window","op":"hide")"), "window.hide not allowed on window main"},
        {msg(R"("kind":"window","op":"set_size")"), "window.set_size not allowed on window main"},
        {msg(R"("kind":"window","op":"unminimize")"),
         "window.unminimize not allowed on window main"},
        {msg(R"("kind":"dialog","op":"open")"), "dialog not allowed on window main"},
        {msg(R"("kind":"opener")"), "opener not allowed on window main"},
        {msg(R"("kind":"updater")"), "updater not allowed on window main"},
        {msg(R"("kind":"window")"), "window request not allowed: it names no operation"},
        {msg(R"("kind":"invoke","command":5)"), "invoke not allowed: it names no command"},
        {R"({"kind":"invoke","command":"status"})",
         "request not allowed: the page is not the launcher's own"},
        {R"({"token":"0123456789abcdef0123456789abcdee","kind":"invoke","command":"status"})",
         "request not allowed: the page is not the launcher's own"},
        {R"({"token":"","kind":"invoke","command":"status"})",
         "request not allowed: the page is not the launcher's own"},
        {"not json", "request not allowed: the page is not the launcher's own"},
        {R"(["status"])", "request not allowed: the page is not the launcher's own"},
    };
    for (const auto& [text, error] : refused) {
        // The token is judged before the kind, so text that is no JSON object gets the same answer
        // as a wrong token. One of the wrong tokens differs only in its last digit.
        auto r = bridge::read_request(text, token);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), error) << text;
    }
    // An empty launch token never matches.
    EXPECT_FALSE(bridge::read_request(R"({"token":"","kind":"invoke","command":"status"})", ""));
}

TEST(Bridge, ScriptAndToken) {
    std::string a = bridge::make_token(), b = bridge::make_token();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    std::string s = bridge::relay_script(a);
    EXPECT_NE(s.find("'" + a + "'"), std::string::npos);
    EXPECT_EQ(s.find("@TOKEN@"), std::string::npos);
    // This condition is true only inside a frame, and both scripts must contain it.
    EXPECT_NE(s.find("window.top !== window"), std::string::npos);
    EXPECT_NE(bridge::script().find("window.top !== window"), std::string::npos);
    // The payload is inserted as it stands, so callers pass finished JSON: an error text arrives
    // already in quotes.
    EXPECT_EQ(bridge::reply_ok("[1]"), R"({"ok":true,"value":[1]})");
    EXPECT_EQ(bridge::reply_error("\"no\""), R"({"ok":false,"error":"no"})");
}
