// lantern-demo-browser: a scripted stand-in for the user's browser, registered as the handler of
// https addresses in a test's home folder. Given the sign-in address it does what a person does:
// loads the page (trusting the demo's CA), checks it offers "Continue as Mossbury", presses
// "Continue" (submits the page's form), and follows the redirect to the launcher's loopback
// receiver. One line per step goes to the log file.
//   lantern-demo-browser --ca PATH --log PATH URL
#include "http.hpp"
#include "lantern_testing/browser.hpp"

#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>

namespace {

// Handles just these five entities. "&amp;" has to come last: "&amp;lt;" must end as "&lt;", but
// with "&amp;" first it would be unescaped twice and become "<". After each replacement the search
// goes on behind the inserted text.
std::string unescape(std::string s) {
    static const std::pair<std::string_view, std::string_view> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
    for (const auto& [from, to] : entities) {
        for (std::size_t at = s.find(from); at != std::string::npos;
             at = s.find(from, at + to.size()))
            s.replace(at, from.size(), to);
    }
    return s;
}

// Each line is flushed at once, so the log can be followed while the program is still running.
// `fail` returns the exit code 1, which lets `main` report and leave in one statement.
struct Browser {
    std::ofstream log;
    void say(const std::string& line) {
        log << line << "\n";
        log.flush();
    }
    int fail(const std::string& why) {
        say("failed: " + why);
        std::fprintf(stderr, "lantern-demo-browser: %s\n", why.c_str());
        return 1;
    }
};

} // namespace

int main(int argc, char** argv) {
    std::string ca, log_path, url;
    // Anything that is not an option with a value is taken as the URL, and the last one wins.
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--ca" && i + 1 < argc)
            ca = argv[++i];
        else if (a == "--log" && i + 1 < argc)
            log_path = argv[++i];
        else
            url = argv[i];
    }
    Browser b;
    // Lines are added to an existing log; without `--log` they go to /dev/null.
    b.log.open(log_path.empty() ? "/dev/null" : log_path, std::ios::app);
    static const std::regex origin_re(R"(^(https://[^/]+)(/.*)$)");
    std::smatch m;
    if (!std::regex_match(url, m, origin_re))
        return b.fail("not an https address: " + url);
    const std::string origin = m[1], target = m[2];
    b.say("open " + origin + target.substr(0, target.find('?')));

    httplib::Client client(origin);
    client.set_ca_cert_path(ca.c_str());
    client.enable_server_certificate_verification(true);
    // The target is already percent-encoded and must be sent as it stands; encoding it again would
    // change its query.
    client.set_url_encode(false);
    // The redirect is read and checked below, so the client must not follow it by itself.
    client.set_follow_location(false);
    auto page = client.Get(target);
    if (!page)
        return b.fail("the page did not load: " + httplib::to_string(page.error()));
    if (page->status != 200)
        return b.fail("the page answered " + std::to_string(page->status));
    // These patterns expect the page's exact markup, with the attributes in this order; a change
    // to the page's template has to be made here too.
    static const std::regex title_re(R"(<h1>([^<]*)</h1>)");
    static const std::regex form_re(R"re(<form method="get" action="([^"]*)">)re");
    static const std::regex input_re(R"re(<input type="hidden" name="([^"]*)" value="([^"]*)">)re");
    // The matches point into `page->body`, so the page has to live as long as they are used.
    std::smatch title, form;
    if (!std::regex_search(page->body, title, title_re) ||
        !std::regex_search(page->body, form, form_re) ||
        page->body.find(">Continue</button>") == std::string::npos)
        return b.fail("no sign-in form on the page");
    b.say("page: " + unescape(title[1]));

    // Pressing the button submits the form: its fields as the query of its action.
    std::string action = unescape(form[1]);
    if (!action.starts_with(origin + "/"))
        return b.fail("the form leaves the service: " + action);
    std::string query;
    // Fields go into the query in page order. Each is unescaped from HTML first and encoded
    // afterwards; the other way round, the "&amp;" of the markup would itself be encoded.
    for (auto it = std::sregex_iterator(page->body.begin(), page->body.end(), input_re);
         it != std::sregex_iterator(); ++it) {
        if (!query.empty())
            query += "&";
        query += quorvane_launcher::http::form_encode(unescape((*it)[1])) + "=" +
                 quorvane_launcher::http::form_encode(unescape((*it)[2]));
    }
    b.say("press Continue");
    auto pressed = client.Get(action.substr(origin.size()) + "?" + query);
    if (!pressed)
        return b.fail("Continue did not load: " + httplib::to_string(pressed.error()));
    if (pressed->status != 302 || !pressed->has_header("Location"))
        return b.fail("Continue answered " + std::to_string(pressed->status));
    const std::string location = pressed->get_header_value("Location");
    static const std::regex loopback(R"(^http://127\.0\.0\.1:([0-9]+)(/.*)$)");
    if (!std::regex_match(location, m, loopback))
        return b.fail("the redirect is not to the loopback: " + location);
    const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
    // The log gets the address without its query; the full target goes only into the request.
    b.say("redirect to http://127.0.0.1:" + std::string(m[1]) +
          std::string(m[2]).substr(0, std::string(m[2]).find('?')));
    // "Connection: close" asks the receiver to end the connection after its answer.
    const std::string answer = lantern_testing::raw_exchange(
        port, "GET " + std::string(m[2]) +
                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: lantern-demo-browser\r\n"
                  "Accept: text/html\r\nConnection: close\r\n\r\n");
    const std::string status_line = answer.substr(0, answer.find("\r\n"));
    b.say("receiver: " + status_line);
    // The exit code is 0 only when the receiver answered 200; any other answer, an empty one
    // included, gives 1 with the status line as the last log entry.
    return status_line.starts_with("HTTP/1.1 200") || status_line.starts_with("HTTP/1.0 200") ? 0
                                                                                              : 1;
}
