// The command bodies against the test service, real game folders in temporary folders, an
// in-memory credential store and a stand-in folder picker.
#include "bodies.hpp"

#include "local.hpp"
#include "remote.hpp"

#include "install_fixture.hpp"
#include "lantern_testing/fifo.hpp"

using namespace install_fixture;
using lantern_testing::read_file;
using lantern_testing::Reply;
using lantern_testing::ScriptedBrowser;
using lantern_testing::write_file;
using qv_release::Tier;

namespace {

struct BodiesFixture : InstallFixture {
    std::vector<fs::path> defaults; // the default game folders the bodies look at
    commands::Roots roots = [this] { return defaults; };

    commands::Answer status() { return commands::body::status(*launcher, roots); }
    std::string status_channel() {
        auto s = status();
        EXPECT_TRUE(s) << s.error();
        auto v = qv_core::json::parse(*s);
        return v->find("channel")->text.str();
    }
    // The settings as stored on disk.
    Settings stored() const { return Settings::load(data); }
};

std::string install_json(const fs::path& root) {
    auto found = wow::find(root);
    EXPECT_TRUE(found);
    qv_core::json::Writer w;
    EXPECT_TRUE(write_json(w, *found));
    return w.take();
}

} // namespace

TEST_F(BodiesFixture, StatusAnswer) {
    sign_in();
    service.set_account_json(beta_account);
    auto s = status();
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(*s, R"({"version":"0.2.13","account":{"user":{"id":"user-1","name":"Mossbury",)"
                  R"("image":null},"tier":"pro","beta":true},"accountError":null,"wow":)" +
                      install_json(root) +
                      R"(,"channel":"stable","canInstall":true,"localAvailable":false})");
}

TEST_F(BodiesFixture, StatusChannelRules) {
    ASSERT_TRUE(launcher->update_settings([](Settings& s) { s.channel = Channel::Beta; }));
    // Signed out: stable whatever is saved.
    EXPECT_EQ(status_channel(), "stable");

    sign_in();
    service.set_account_json(plain_account);
    EXPECT_EQ(status_channel(), "stable");
    service.set_account_json(beta_account);
    EXPECT_EQ(status_channel(), "beta");

    // The account cannot be read: its text is reported and the saved channel shown.
    service.set_account_json(plain_account);
    service.fail("GET", "/v1/launcher/me", Reply{500, "{}"}, 1);
    auto s = status();
    ASSERT_TRUE(s);
    auto v = qv_core::json::parse(*s);
    EXPECT_EQ(v->find("account")->kind, qv_core::json::Kind::Null);
    EXPECT_EQ(v->find("accountError")->text, ApiError::from_status(500).text());
    EXPECT_EQ(v->find("channel")->text, "beta");

    // The local build is installed: "local" regardless; only the workspace pointer makes a local
    // build available.
    write_file(addons / ".lantern-local", "");
    EXPECT_EQ(status_channel(), "local");
    EXPECT_NE(status()->find(R"("localAvailable":false)"), std::string::npos);
    write_file(addons / ".lantern-workspace.json", "{}");
    EXPECT_NE(status()->find(R"("localAvailable":true)"), std::string::npos);
    // A folder of that name is no marker.
    fs::remove(addons / ".lantern-local");
    fs::create_directory(addons / ".lantern-local");
    EXPECT_EQ(status_channel(), "stable");
}

TEST_F(BodiesFixture, StatusFindsAndSavesTheGameFolder) {
    // The saved folder is given as the game application inside "_forever_": its root is saved.
    launcher = make(Settings{root / "World of Warcraft.app", Channel::Stable});
    ASSERT_TRUE(status());
    ASSERT_TRUE(stored().wow_root);
    EXPECT_EQ(*stored().wow_root, root);

    // The saved folder is no longer valid but a default folder is: that one is answered and saved.
    const fs::path other = temp / "default" / "_forever_";
    lantern_testing::make_game_folder(other);
    defaults = {temp / "nowhere", temp / "default"};
    fs::remove(root / ".flavor.info");
    auto s = status();
    ASSERT_TRUE(s) << s.error();
    EXPECT_NE(s->find(install_json(other)), std::string::npos);
    EXPECT_EQ(*stored().wow_root, other);

    // No game folder anywhere: "wow" null, no local build, the saved folder left as it was.
    fs::remove(other / ".flavor.info");
    write_file(other / "Interface" / "AddOns" / ".lantern-workspace.json", "{}");
    s = status();
    ASSERT_TRUE(s);
    EXPECT_NE(s->find(R"("wow":null,"channel":"stable","canInstall":true,"localAvailable":false)"),
              std::string::npos)
        << *s;
    EXPECT_EQ(*stored().wow_root, other);
    EXPECT_EQ(*launcher->settings().wow_root, other);
}

TEST_F(BodiesFixture, ChooseWow) {
    // Cancelled: null, nothing changes; the picker starts at the saved game folder.
    ASSERT_TRUE(launcher->update_settings([&](Settings& s) { s.wow_root = root; }));
    const auto before = read_file(data / "settings.json");
    auto r = commands::body::choose_wow(app, *launcher, roots);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "null");
    EXPECT_EQ(read_file(data / "settings.json"), before);
    ASSERT_EQ(app.picker_titles.size(), 1u);
    EXPECT_EQ(app.picker_titles[0], "Choose World of Warcraft or its _forever_ folder");
    EXPECT_EQ(app.picker_starts[0], root);

    // A folder that is no WoW Forever install.
    app.picks.push_back(temp / "game" / "_retail_");
    EXPECT_EQ(commands::body::choose_wow(app, *launcher, roots).error(),
              commands::wrong_folder_message);
    EXPECT_EQ(read_file(data / "settings.json"), before);

    // The folder above "_forever_" is picked: its "_forever_" is saved and answered. With the
    // saved folder broken, the picker starts at the first valid default folder, else anywhere.
    const fs::path other = temp / "default" / "_forever_";
    lantern_testing::make_game_folder(other);
    fs::remove(root / ".flavor.info");
    defaults = {temp / "default"};
    app.picks.push_back(temp / "default");
    r = commands::body::choose_wow(app, *launcher, roots);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, install_json(other));
    EXPECT_EQ(app.picker_starts.back(), other);
    EXPECT_EQ(*stored().wow_root, other);

    fs::remove(other / ".flavor.info");
    ASSERT_TRUE(commands::body::choose_wow(app, *launcher, roots));
    EXPECT_EQ(app.picker_starts.back(), std::nullopt);
}

TEST_F(BodiesFixture, PlayAndCheckRefusals) {
    launcher = make(Settings{});
    EXPECT_EQ(commands::body::play(*launcher).error(),
              "The launcher could not find World of Warcraft.");
    EXPECT_EQ(commands::body::check(*launcher, key.public_hex()).error(),
              commands::no_game_message);

    launcher = make(Settings{root, Channel::Stable});
    sign_in();
    write_file(addons / ".lantern-local", "");
    EXPECT_EQ(commands::body::check(*launcher, key.public_hex()).error(),
              "Local development is active");
    fs::remove(addons / ".lantern-local");
    publish("stable", "1.0.0", {{"Reruzaded", {Tier::Free, core_files}}});
    auto c = commands::body::check(*launcher, key.public_hex());
    ASSERT_TRUE(c) << c.error();
    EXPECT_TRUE(c->starts_with(R"({"revisions":[null,null],"release":"1.0.0","channel":"stable",)"))
        << *c;
}

TEST_F(BodiesFixture, SyncInstallsAndIsRefused) {
    sign_in();
    publish("stable", "1.0.0", {{"Reruzaded", {Tier::Free, core_files}}});

    launcher->update_settings([](Settings& s) { s.wow_root.reset(); });
    EXPECT_EQ(commands::body::sync(app, *launcher, key.public_hex()).error(),
              "Choose a game folder");
    launcher->update_settings([&](Settings& s) { s.wow_root = root; });

    // Another install holds the folder's lock: refused at once.
    {
        auto held = local::lock(addons);
        ASSERT_TRUE(held);
        EXPECT_EQ(commands::body::sync(app, *launcher, key.public_hex()).error(),
                  "lock acquisition failed because the operation would block");
        EXPECT_EQ(
            commands::body::set_channel(app, *launcher, Channel::Stable, key.public_hex()).error(),
            "lock acquisition failed because the operation would block");
    }

    // Local mode.
    write_file(addons / ".lantern-local", "");
    EXPECT_EQ(commands::body::sync(app, *launcher, key.public_hex()).error(),
              "Leave Local mode and close WoW before installing");
    fs::remove(addons / ".lantern-local");

    // A second sync while this one runs is refused by the lock; the first goes on.
    std::vector<commands::Answer> second;
    app.on_emit = [&] {
        if (second.empty())
            second.push_back(commands::body::sync(app, *launcher, key.public_hex()));
    };
    auto r = commands::body::sync(app, *launcher, key.public_hex());
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->starts_with(R"({"revisions":[null,null],"release":"1.0.0")"));
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].error(), "lock acquisition failed because the operation would block");
    EXPECT_EQ(read_file(addons / "Reruzaded" / "Core.lua"), "print(1)\n");
    EXPECT_FALSE(app.events.empty());
    // The lock was let go.
    EXPECT_TRUE(local::lock(addons));
}

// A pipe in an installed addon's folder (left by a player's tool) cannot be hashed: the sync says
// so at once, naming it, and lets the folder's lock go, so the next sync is not refused.
TEST_F(BodiesFixture, SyncRefusesAPipeInAnAddonFolderAtOnce) {
    sign_in();
    publish("stable", "1.0.0", {{"Reruzaded", {Tier::Free, core_files}}});
    ASSERT_TRUE(commands::body::sync(app, *launcher, key.public_hex()));
    lantern_testing::Fifo pipe(addons / "Reruzaded" / "pipe");
    const std::string refused = pipe.path().string() + ": not a regular file";
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto r =
            pipe.finishes([&] { return commands::body::sync(app, *launcher, key.public_hex()); });
        ASSERT_TRUE(r) << "the sync waited on the pipe";
        EXPECT_EQ(r->error(), refused) << attempt;
    }
    fs::remove(pipe.path());
    auto r = commands::body::sync(app, *launcher, key.public_hex());
    EXPECT_TRUE(r) << r.error();
    EXPECT_TRUE(local::lock(addons));
}

TEST_F(BodiesFixture, RefusedWhileTheGameRuns) {
    sign_in();
    publish("stable", "1.0.0", {{"Reruzaded", {Tier::Free, core_files}}});
    lantern_testing::RunningProgram game(lantern_testing::game_executable(root), {"30"});
    // Play adopts the running client; a second play starts nothing either.
    ASSERT_EQ(commands::body::play(*launcher), commands::Answer("null"));
    ASSERT_TRUE(launcher->game_running());
    ASSERT_EQ(commands::body::play(*launcher), commands::Answer("null"));
    EXPECT_EQ(commands::body::sync(app, *launcher, key.public_hex()).error(),
              "Leave Local mode and close WoW before installing");
    EXPECT_EQ(commands::body::set_channel(app, *launcher, Channel::Beta, key.public_hex()).error(),
              "Close WoW before switching channels");
    EXPECT_FALSE(fs::exists(addons / "Reruzaded"));
    EXPECT_TRUE(local::lock(addons));
}

TEST_F(BodiesFixture, SetChannel) {
    sign_in();
    ASSERT_TRUE(launcher->update_settings([](Settings& s) { s.channel = Channel::Beta; }));
    launcher->update_settings([](Settings& s) { s.wow_root.reset(); });
    EXPECT_EQ(
        commands::body::set_channel(app, *launcher, Channel::Stable, key.public_hex()).error(),
        "Choose a game folder first");
    launcher->update_settings([&](Settings& s) { s.wow_root = root; });

    // "local" without a workspace pointer: the restore's message; the channel stays.
    auto local_r = commands::body::set_channel(app, *launcher, Channel::Local, key.public_hex());
    ASSERT_FALSE(local_r);
    EXPECT_EQ(stored().channel, Channel::Beta);

    // "beta" without the beta right: refused, nothing saved.
    service.set_account_json(plain_account);
    EXPECT_EQ(commands::body::set_channel(app, *launcher, Channel::Beta, key.public_hex()).error(),
              "Canary access required");
    EXPECT_EQ(stored().channel, Channel::Beta);

    // "stable" over a local build: installs the release, saves the channel, ends local mode.
    write_file(addons / ".lantern-local", "");
    write_file(addons / "Reruzaded" / "Core.lua", "-- the developer's build\n");
    publish("stable", "1.0.0", {{"Reruzaded", {Tier::Free, core_files}}});
    auto r = commands::body::set_channel(app, *launcher, Channel::Stable, key.public_hex());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "null");
    EXPECT_EQ(read_file(addons / "Reruzaded" / "Core.lua"), "print(1)\n");
    EXPECT_EQ(stored().channel, Channel::Stable);
    EXPECT_FALSE(fs::exists(addons / ".lantern-local"));
}

TEST_F(BodiesFixture, SignInThroughTheBrowserAndSignOut) {
    ScriptedBrowser browser(service);
    app.browser = &browser;
    auto r = commands::body::sign_in(app, *launcher);
    browser.join();
    ASSERT_TRUE(r) << r.error() << " / " << browser.failure;
    EXPECT_EQ(*r, R"({"user":{"id":"user-1","name":"Mossbury","image":null},"tier":"pro",)"
                  R"("beta":true})");
    EXPECT_TRUE(store->session());
    EXPECT_EQ(browser.opened.size(), 1u);

    auto out = commands::body::sign_out(*launcher);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, "null");
    EXPECT_FALSE(store->session());
    EXPECT_NE(status()->find(R"("account":null,"accountError":null)"), std::string::npos);

    // The browser cannot be opened: the sign-in's own message.
    ScriptedBrowser refusing(service);
    refusing.refuse_open = true;
    app.browser = &refusing;
    EXPECT_EQ(commands::body::sign_in(app, *launcher).error(), oidc::cannot_open_browser);
}
