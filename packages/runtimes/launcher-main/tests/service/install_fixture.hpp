#pragma once
// What the tests of the release check, the remote install and the command bodies share: a game
// folder and a data folder in a temporary folder, the test service with signed releases, an
// in-memory credential store and a stand-in application handle.
#include "state.hpp"

#include "lantern_testing/browser.hpp"
#include "lantern_testing/fake_app.hpp"
#include "lantern_testing/game_folder.hpp"
#include "lantern_testing/memory_secret_store.hpp"
#include "lantern_testing/signed_release.hpp"
#include "lantern_testing/temp_dir.hpp"
#include "lantern_testing/test_service.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace install_fixture {

namespace fs = std::filesystem;
using namespace quorvane_launcher;
using namespace std::chrono_literals;
using lantern_testing::AddonContent;
using lantern_testing::Files;

inline const std::string beta_account =
    R"({"user":{"id":"user-1","name":"Mossbury","image":null},"tier":"pro","beta":true})";
inline const std::string plain_account =
    R"({"user":{"id":"user-1","name":"Mossbury","image":null},"tier":"free","beta":false})";

inline const Files core_files = {{"Reruzaded.toc", "## Title: Reruzaded\n"},
                                 {"Core.lua", "print(1)\n"}};
inline const Files guide_files = {{"Guides.toc", "## Title: Guides\n"},
                                  {"Route.lua", "return {}\n"}};

// The application handle: opens addresses in a scripted browser, and can run a step on each
// event or refuse to deliver it.
struct TestApp : lantern_testing::FakeApp {
    lantern_testing::ScriptedBrowser* browser = nullptr;
    std::function<void()> on_emit;
    bool refuse = false;

    std::expected<void, std::string> open_url(std::string_view url) override {
        if (!browser)
            return FakeApp::open_url(url);
        return browser->open_url(url);
    }
    std::expected<void, std::string> emit(std::string_view name, std::string payload) override {
        if (on_emit)
            on_emit();
        if (refuse)
            return std::unexpected(std::string("the page is gone"));
        return FakeApp::emit(name, std::move(payload));
    }
};

struct InstallFixture : ::testing::Test {
    lantern_testing::TestService service;
    lantern_testing::TempDir temp;
    fs::path root = temp / "game" / "_forever_";
    fs::path addons = root / "Interface" / "AddOns";
    fs::path data = temp / "app"; // made when something is first saved
    lantern_testing::Ed25519Key key;
    std::shared_ptr<lantern_testing::MemorySecretStore> store =
        std::make_shared<lantern_testing::MemorySecretStore>();
    std::shared_ptr<Launcher> launcher;
    TestApp app;

    InstallFixture() {
        lantern_testing::make_game_folder(root);
        launcher = make(Settings{root, Channel::Stable});
    }

    std::shared_ptr<Launcher> make(Settings s, std::optional<fs::path> data_dir = std::nullopt) {
        return std::make_shared<Launcher>(data_dir.value_or(data), std::move(s),
                                          platform::system_processes(), Api(service.endpoint()),
                                          store);
    }

    // A finished sign-in, without the browser.
    void sign_in() {
        auto t = service.issue_tokens();
        ASSERT_TRUE(launcher->signed_in(Tokens{SecretString(t.access), SecretString(t.refresh),
                                               std::chrono::system_clock::now() + 200s}));
    }

    // A single signed release for `channel`, with its files, and no component revisions.
    void publish(const std::string& channel, const std::string& name,
                 const std::map<std::string, AddonContent>& addons) {
        lantern_testing::publish_files(service, addons);
        service.set_release(channel,
                            lantern_testing::manifest_json(lantern_testing::signed_by(
                                lantern_testing::make_release(channel, name, addons), key)),
                            std::nullopt, std::nullopt);
    }
};

} // namespace install_fixture
