/*
 * Pins the launcher's fixed configuration to literal values, then checks that the start-up context
 * is built from it. The Config tests read constants and call small helpers, so they need no set-up
 * and can run in any order. The Context tests build a context from the embedded assets, on the
 * start-up thread or directly, and compare its identifier and policy with the same configuration.
 * They also follow the launch token: it is new for each context and appears in the relay script
 * but not in the page's script.
 */
#include "api.hpp"
#include "config.hpp"
#include "context.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <mutex>
#include <string>
#include <vector>

#include <openssl/evp.h>

using namespace quorvane_launcher;

TEST(Config, Identity) {
    EXPECT_EQ(config::product_name, "Mossbury\u2019s Lantern");
    // The size counts UTF-8 bytes, not characters: the curly apostrophe U+2019 takes three, so 8 +
    // 3 + 1 + 1 + 7 = 20. A plain ASCII apostrophe would give 18.
    EXPECT_EQ(config::product_name.size(), 20u);
    EXPECT_EQ(config::product_name.find('\''), std::string_view::npos);
    EXPECT_EQ(config::version, "0.2.13");
    EXPECT_EQ(config::main_window.title, config::product_name);
    EXPECT_EQ(config::main_window.label, "main");
    EXPECT_EQ(config::main_window.width, 1000.0);
    EXPECT_EQ(config::main_window.height, 640.0);
    EXPECT_FALSE(config::main_window.resizable);
    EXPECT_FALSE(config::main_window.decorations);
    // The version is written in three places; they must not drift apart.
    EXPECT_EQ(config::user_agent, "quorvane-launcher/" + std::string(config::version));
    // The package version is held as three numbers, so it is joined with dots before it can be
    // compared with the string.
    EXPECT_EQ(fmt::format("{}.{}.{}", config::package.version.major, config::package.version.minor,
                          config::package.version.patch),
              config::version);
}

TEST(Config, PolicyText) {
    EXPECT_EQ(config::content_security_policy,
              "default-src 'self'; img-src 'self' data: https://cdn.discordapp.com; "
              "font-src 'self'; style-src 'self'; script-src 'self'; "
              "connect-src 'self' ipc: http://ipc.localhost");
}

TEST(Config, ApiBaseTrimsEveryTrailingSlash) {
    EXPECT_EQ(config::trim_base("https://api.example//"), "https://api.example");
    EXPECT_EQ(config::trim_base("https://api.example////"), "https://api.example");
    // Only slashes at the end go; the one before "a" stays. A base made of nothing but slashes
    // trims down to the empty string.
    EXPECT_EQ(config::trim_base("https://api.example/a/"), "https://api.example/a");
    EXPECT_EQ(config::trim_base("https://api.example"), "https://api.example");
    EXPECT_EQ(config::trim_base("/"), "");
    EXPECT_EQ(config::trim_base(""), "");
    EXPECT_FALSE(config::api_base().ends_with('/'));
    EXPECT_TRUE(config::api_base().starts_with("https://"));
}

// Every service URL and the sign-in issuer are built on the client's base: the trimmed one.
TEST(Config, BuiltInApiUsesTrimmedBase) {
    EXPECT_EQ(Api::built_in().base(), config::api_base());
}

TEST(Config, Updater) {
    EXPECT_EQ(config::updater.endpoint, config::api_base() + "/v1/launcher/updates/latest.json");
    // An ASSERT, because the decode below reads exactly 152 characters. They give 152 / 4 * 3 =
    // 114 bytes, which fit the 120-byte buffer.
    ASSERT_EQ(config::updater.pubkey.size(), 152u);
    unsigned char decoded[120];
    int n = EVP_DecodeBlock(
        decoded, reinterpret_cast<const unsigned char*>(config::updater.pubkey.data()), 152);
    // EVP_DecodeBlock returns -1 for malformed Base64. It counts padding as zero bytes, so the
    // text may end in some; the prefix and newline checks are not affected by them.
    ASSERT_GT(n, 0);
    std::string text(reinterpret_cast<char*>(decoded), static_cast<std::size_t>(n));
    EXPECT_TRUE(text.starts_with("untrusted comment: "));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    EXPECT_TRUE(config::updater.require_signed_version);
}

TEST(Config, IconIsARoundDialOnTransparentCorners) {
    auto px = config::default_window_icon();
    ASSERT_EQ(px.size(), 4096u);
    // Pixels lie row by row, four bytes each with alpha last: (16, 1) is pixel 48, so its alpha is
    // byte 195.
    auto alpha = [&](int x, int y) { return px[static_cast<std::size_t>(y * 32 + x) * 4 + 3]; };
    EXPECT_EQ(alpha(0, 0), 0);
    EXPECT_EQ(alpha(31, 31), 0);
    EXPECT_EQ(alpha(16, 16), 255);
    EXPECT_EQ(alpha(16, 1), 255); // the rim
    const auto* rim = &px[(1 * 32 + 16) * 4];
    EXPECT_GT(rim[0], rim[2]); // golden: more red than blue
}

// The start-up thread runs while its caller goes on: the step it reports comes from that thread,
// named for its task, and one join gives the context.
TEST(Context, StartupThreadRunsBesideItsCaller) {
    std::mutex lock;
    std::vector<std::string> reports;
    // The observer runs on the thread that reports the step, so pthread_self names that thread and
    // not the test's. The 16-byte buffer just holds the 15 characters of "lantern-startup" and the
    // ending zero.
    const platform::StepObserver steps = [&](const platform::StepTime& step) {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard guard(lock);
        reports.push_back(fmt::format("{} on {}{}", step.name, name,
                                      step.begin <= step.end ? "" : ", ending before it began"));
    };
    // The observer is passed by address and must outlive the thread. It and the locals it captures
    // are declared first, so they are destroyed after the thread object even when an ASSERT
    // returns early.
    auto thread = context::StartupThread::start(assets::embedded(), &steps);
    ASSERT_TRUE(thread) << thread.error();
    auto ctx = thread->join();
    ASSERT_TRUE(ctx) << ctx.error();
    EXPECT_EQ(ctx->token.size(), 32u);
    // Read without the lock, which is sound only because the join above has already ended the one
    // thread that writes here.
    EXPECT_EQ(reports, std::vector<std::string>{"context thread on lantern-startup"});
    auto again = thread->join();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "the start-up thread was joined already");

    // Left without a join, it is joined when it goes.
    { auto unjoined = context::StartupThread::start(assets::embedded()); }
}

TEST(Context, InnerOnTheStartupThread) {
    auto ctx = context::build_on_startup_thread(assets::embedded());
    ASSERT_TRUE(ctx) << ctx.error();
    EXPECT_EQ(ctx->identifier, config::identifier);
    EXPECT_EQ(ctx->policy, config::content_security_policy);
    EXPECT_EQ(ctx->token.size(), 32u);
    EXPECT_NE(ctx->bridge_relay.find(ctx->token), std::string::npos);
    EXPECT_EQ(ctx->bridge_script.find(ctx->token), std::string::npos); // the page's holds none
    EXPECT_EQ(ctx->capability.permissions[0], "core:default");
    // A new token every launch.
    auto other = context::inner(assets::embedded());
    EXPECT_NE(other.token, ctx->token);
}
