// The command "update_launcher" against the real test HTTPS service: feed, archives signed in the
// test, real program folders for the install; only the restart is recorded instead of executed.
#include "crypto.hpp"
#include "freed_blocks.hpp"
#include "platform/linux/self_install.hpp"
#include "self_update.hpp"
#include "state.hpp"

#include "lantern_testing/command.hpp"
#include "lantern_testing/fake_app.hpp"
#include "lantern_testing/game_folder.hpp"
#include "lantern_testing/memory_secret_store.hpp"
#include "lantern_testing/small_disk.hpp"
#include "lantern_testing/temp_dir.hpp"
#include "lantern_testing/test_service.hpp"
#include "lantern_testing/update_feed.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace quorvane_launcher;
using lantern_testing::ArchiveEntry;
using lantern_testing::FakeApp;
using lantern_testing::make_tar_gz;
using lantern_testing::mark_program_folder;
using lantern_testing::program_marker_entry;
using lantern_testing::quoted;
using lantern_testing::read_file;
using lantern_testing::Reply;
using lantern_testing::TempDir;
using lantern_testing::TestService;
using lantern_testing::UpdateFeed;
using lantern_testing::UpdateSigner;
using lantern_testing::write_file;

namespace {

// The real folder installer; the restart is recorded (it would replace the test process).
class RecordingInstaller : public platform::linux_backend::FolderSelfInstaller {
public:
    using FolderSelfInstaller::FolderSelfInstaller;
    // The error value marks a restart that came back. The tests judge by the counter below, not by
    // this text.
    std::expected<void, std::string> restart() override {
        ++restarts;
        return std::unexpected(std::string("restarted"));
    }
    int restarts = 0;
};

// An installed program folder of the current version.
void make_old_program_folder(const fs::path& folder) {
    // This name is also in the archives the tests install, so its text tells which program is in
    // place. old.txt is in none of them, so it disappears only when the folder is replaced as a
    // whole rather than unpacked over.
    write_file(folder / "quorvane-launcher", "old program");
    write_file(folder / "old.txt", "old");
    // Without the marker the install is refused before any request, as
    // OnlyAMarkedProgramFolderIsReplaced shows.
    mark_program_folder(folder);
}

// One complete launcher setup for each test or case. Member order matters: feed is built from
// service, program_folder from dir, and launcher from both dir and service, so the earlier members
// must be declared first. They are destroyed in reverse order, which keeps service and dir alive
// until the rest is gone.
struct Fixture {
    TestService service;
    UpdateFeed feed{service};
    UpdateSigner signer;
    TempDir dir;
    // The last part of the path is significant: a marked folder with another name, such as
    // opt/lantern, is refused.
    fs::path program_folder = dir.path() / "lib" / "quorvane-launcher";
    std::shared_ptr<RecordingInstaller> installer;
    Launcher launcher;
    FakeApp app;

    // The saved channel is what the launcher's settings hold, apart from the channel a test passes
    // to run(). A Canary check needs the two to agree.
    explicit Fixture(Channel saved = Channel::Stable)
        : launcher(dir.path() / "data", Settings{std::nullopt, saved}, platform::system_processes(),
                   Api(service.endpoint()),
                   std::make_shared<lantern_testing::MemorySecretStore>()) {
        // The members are initialised before this body runs, so the temporary folder and the path
        // inside it already exist as values here.
        make_old_program_folder(program_folder);
        installer = std::make_shared<RecordingInstaller>(program_folder, "quorvane-launcher",
                                                         std::vector<std::string>{});
    }

    // The Canary token lookup goes through a blocking pool, as in the launcher.
    std::shared_ptr<commands::BlockingPool> pool = std::make_shared<commands::BlockingPool>(2);
    // Built anew on each call, so a test can swap the installer or the public key in its own copy
    // without changing the fixture. 0.2.13 is the installed version that offers are compared with
    // and that the stable query reports.
    commands::UpdateServices services() {
        return {installer, signer.pubkey_config(), "0.2.13", pool};
    }

    // A finished sign-in; its access token.
    std::string sign_in() {
        // The tokens come from the service itself, so it accepts them until a test calls
        // expire_access_tokens. The expiry an hour ahead keeps them current by the launcher's
        // clock.
        auto t = service.issue_tokens();
        // EXPECT rather than ASSERT, because ASSERT can only be used in a function that returns
        // void.
        EXPECT_TRUE(
            launcher.signed_in(Tokens{SecretString(t.access), SecretString(t.refresh),
                                      std::chrono::system_clock::now() + std::chrono::hours(1)}));
        return t.access;
    }

    // Without a version this only checks the feed. With one it installs, provided the feed still
    // offers exactly that version.
    commands::Answer run(Channel channel, std::optional<std::string> install = std::nullopt) {
        return commands::update_launcher(app, launcher, channel, std::move(install), services());
    }

    // Offers `version` with a signed archive that holds a new program.
    std::string offer(std::string_view version, std::optional<std::string> notes = std::nullopt,
                      std::size_t filler = 0) {
        // The filler is one repeated letter and compresses to far less than its size, so tests
        // that need the download's length use the size of the returned archive, not the filler
        // count.
        std::string archive = make_tar_gz({{"quorvane-launcher", "new program", 0755},
                                           program_marker_entry(),
                                           {"share/big.bin", std::string(filler, 'b')}});
        feed.set_file("lantern.tar.gz", archive);
        // The signature covers the archive together with the version. Changing either one
        // afterwards, as the refusal cases do, makes it stop matching. A later call takes the
        // place of the earlier offer.
        feed.set_feed(UpdateFeed::release_json(version, std::move(notes),
                                               feed.file_url("lantern.tar.gz"),
                                               signer.sign_version(archive, version)));
        return archive;
    }

    // True only if the old files are in place, no restart was asked for and none was carried out.
    // It takes app.lock itself, so the caller must not hold it.
    bool untouched() {
        std::lock_guard g(app.lock);
        return read_file(program_folder / "quorvane-launcher") == "old program" &&
               fs::exists(program_folder / "old.txt") && app.restarts.empty() &&
               installer->restarts == 0;
    }
    // The restart the command asked for, carried out: the installer's.
    bool restarted() {
        // The callbacks are moved out under the lock and run after it is released, so one that
        // needs the lock itself cannot deadlock. This uses up the request: a second call finds an
        // empty list and returns false.
        std::vector<std::function<void()>> asked;
        {
            std::lock_guard g(app.lock);
            asked.swap(app.restarts);
        }
        for (auto& then : asked)
            then();
        // Both counts matter: exactly one restart was asked for, and running it reached this
        // fixture's installer exactly once.
        return asked.size() == 1 && installer->restarts == 1;
    }
    // Counts requests, not successes, so an archive answered with 404 still counts as one.
    // Archives served under another file name are not counted.
    std::size_t downloads() const {
        return service.requests_to("/v1/launcher/updates/lantern.tar.gz").size();
    }
    // The payloads in the order they were emitted, each a pair of bytes done and total, with null
    // as the total when the length is unknown.
    std::vector<std::string> progress() {
        std::lock_guard g(app.lock);
        std::vector<std::string> out;
        for (const auto& [name, payload] : app.events)
            if (name == "desktop-progress")
                out.push_back(payload);
        return out;
    }
};

// A successful install also ends as an error answer, carrying this text, so the tests compare it
// through error_of.
const std::string restarting = "Restarting Mossbury\u2019s Lantern to finish the update.";

// An unexpected success becomes text such as (answer {"state":"current"}), which matches no
// expected error and shows in the failure message what came back.
std::string error_of(const commands::Answer& a) {
    return a ? "(answer " + *a + ")" : a.error();
}

} // namespace

TEST(UpdateLauncher, LocalIsDisabledWithoutAnyRequest) {
    Fixture f;
    // A newer version is on offer, so the disabled answer must come from the channel and not from
    // an empty feed.
    f.offer("0.2.14");
    EXPECT_EQ(f.run(Channel::Local), R"({"state":"disabled"})");
    EXPECT_EQ(f.run(Channel::Local, "0.2.14"), R"({"state":"disabled"})");
    EXPECT_TRUE(f.service.requests().empty());
    EXPECT_TRUE(f.untouched());
}

TEST(UpdateLauncher, StableCheckAnswersCurrentOrAvailable) {
    Fixture f;
    EXPECT_EQ(f.run(Channel::Stable), R"({"state":"current"})"); // the feed answers 204
    auto feed = f.service.requests_to("/v1/launcher/updates/latest.json");
    ASSERT_EQ(feed.size(), 1u);
    // The stable query names the installed version and sends no token. The Canary query further
    // down sends channel=canary and a token instead.
    EXPECT_EQ(feed[0].query, "platform=linux&installed=0.2.13");
    EXPECT_FALSE(feed[0].header("authorization"));
    EXPECT_EQ(feed[0].header("user-agent"), "quorvane-launcher/0.2.13");

    // An offer equal to the installed version counts as current, even though the feed now has a
    // full release.
    f.offer("0.2.13");
    EXPECT_EQ(f.run(Channel::Stable), R"({"state":"current"})");
    // A lower version is available too: any version other than the installed one is offered, which
    // lets a release be rolled back from 0.2.13 to 0.2.12.
    f.offer("0.2.12", "Restore 0.2.13 to 0.2.12");
    EXPECT_EQ(f.run(Channel::Stable), R"({"state":"available","version":"0.2.12"})");
    // The leading v is dropped, so the answer says 0.2.14, and that is the form an install request
    // has to name.
    f.offer("v0.2.14");
    EXPECT_EQ(f.run(Channel::Stable), R"({"state":"available","version":"0.2.14"})");
    // "install" naming another version than the offered one: no download.
    EXPECT_EQ(f.run(Channel::Stable, "0.2.15"), R"({"state":"available","version":"0.2.14"})");
    EXPECT_EQ(f.downloads(), 0u);
    EXPECT_TRUE(f.untouched());
}

TEST(UpdateLauncher, CanaryNeedsTheSavedChannelAndASignIn) {
    {
        // Signed in first, so the refusal can only come from the saved channel being Stable and
        // not from a missing token.
        Fixture f(Channel::Stable);
        f.sign_in();
        EXPECT_EQ(error_of(f.run(Channel::Beta)), "Channel changed. Check for updates again.");
        EXPECT_TRUE(f.service.requests().empty());
    }
    {
        Fixture f(Channel::Beta);
        EXPECT_EQ(error_of(f.run(Channel::Beta)), "Sign in to check Canary updates");
        // The sign-in is checked before the network is used, so the service has seen nothing yet.
        EXPECT_TRUE(f.service.requests().empty());

        // Saved Canary, asked for stable: the stable feed is checked.
        EXPECT_EQ(f.run(Channel::Stable), R"({"state":"current"})");

        const std::string token = f.sign_in();
        // The stable check above already asked for the feed. Without clearing the log the count
        // below would be two.
        f.service.clear_log();
        f.offer("0.2.14-beta.1");
        EXPECT_EQ(f.run(Channel::Beta), R"({"state":"available","version":"0.2.14-beta.1"})");
        // Read before the install below, which asks the feed once more and would raise the count.
        auto feed = f.service.requests_to("/v1/launcher/updates/latest.json");
        ASSERT_EQ(feed.size(), 1u);
        EXPECT_EQ(feed[0].query, "platform=linux&channel=canary");
        EXPECT_EQ(feed[0].header("authorization"), "Bearer " + token);

        // The header goes with the download too.
        EXPECT_EQ(error_of(f.run(Channel::Beta, "0.2.14-beta.1")), restarting);
        EXPECT_TRUE(f.restarted());
        auto download = f.service.requests_to("/v1/launcher/updates/lantern.tar.gz");
        ASSERT_EQ(download.size(), 1u);
        EXPECT_EQ(download[0].header("authorization"), "Bearer " + token);

        // A token the service no longer takes: the feed's status, unchanged.
        f.service.expire_access_tokens();
        // By the launcher's clock the token is still good for about an hour; only the service
        // rejects it. The 401 therefore reaches the player as the feed's answer and is not turned
        // into the sign-in message.
        EXPECT_EQ(error_of(f.run(Channel::Beta)),
                  "Update feed request failed with status: 401 Unauthorized");
    }
}

TEST(UpdateLauncher, CanaryTokenCopiesAreWiped) {
    Fixture f(Channel::Beta);
    const std::string token = f.sign_in();
    f.offer("0.2.14-beta.1");
    // The header built for the feed and the download, and the updater's copies of it.
    lantern_testing::watch_freed_blocks(token);
    // Both answers are kept and compared only after the watch has ended, so blocks freed by the
    // expectations are not counted. The test's own token string lives through the whole watch and
    // is not freed during it.
    auto checked = f.run(Channel::Beta);
    auto installed = f.run(Channel::Beta, "0.2.14-beta.1");
    const int unwiped = lantern_testing::stop_watching_freed_blocks();
    EXPECT_EQ(checked, commands::Answer(R"({"state":"available","version":"0.2.14-beta.1"})"));
    EXPECT_EQ(error_of(installed), restarting);
    EXPECT_TRUE(f.restarted());
    EXPECT_EQ(unwiped, 0);
}

TEST(UpdateLauncher, InstallsTheVerifiedArchiveAndRestarts) {
    Fixture f;
    // The filler gives the archive some length, and the returned bytes give the exact total that
    // the progress events must report.
    const std::string archive = f.offer("0.2.14", std::nullopt, 700'000);
    EXPECT_EQ(error_of(f.run(Channel::Stable, "0.2.14")), restarting);
    // Installed before the restart was asked for; the restart itself is left to the main loop.
    EXPECT_EQ(read_file(f.program_folder / "quorvane-launcher"), "new program");
    EXPECT_FALSE(fs::exists(f.program_folder / "old.txt"));
    // At this point the command has only left a callback in app.restarts. restarted() then runs
    // it, as the main loop would.
    EXPECT_EQ(f.installer->restarts, 0);
    EXPECT_TRUE(f.restarted());

    auto events = f.progress();
    ASSERT_FALSE(events.empty());
    const std::string total = std::to_string(archive.size());
    // The last event reports the whole archive: for one of 1234 bytes it would be [1234,1234].
    EXPECT_EQ(events.back(), "[" + total + "," + total + "]");
    // The total is known from the first event on, because this reply states its length.
    EXPECT_TRUE(events.front().ends_with("," + total + "]"));
}

TEST(UpdateLauncher, WithoutALengthTheProgressHasNoTotalAndEmitFailuresDoNotStopIt) {
    Fixture f;
    const std::string archive = f.offer("0.2.14", std::nullopt, 2'000'000);
    // A chunked reply carries no Content-Length, so the updater cannot know the total in advance.
    Reply chunked;
    chunked.body = archive;
    chunked.chunked = true;
    f.feed.set_file_reply("lantern.tar.gz", chunked);
    // Each emit reports a failure, yet the install must still reach the restart. The fake app
    // records the events all the same, so they can be checked below.
    f.app.emit_error = "the page is gone";
    EXPECT_EQ(error_of(f.run(Channel::Stable, "0.2.14")), restarting);
    auto events = f.progress();
    ASSERT_FALSE(events.empty());
    for (const auto& e : events)
        EXPECT_TRUE(e.ends_with(",null]")) << e;
}

TEST(UpdateLauncher, RefusalsLeaveTheLauncherAsItWas) {
    // Each case prepares a new fixture and then asks to install 0.2.14. The download count shows
    // how far the command got: 0 means the archive's address was refused before any transfer, 1
    // means the refusal came once the archive had been requested.
    struct Case {
        std::string name;
        std::function<void(Fixture&)> arrange;
        std::string error;
        std::size_t downloads;
    } cases[] = {
        {"another host",
         [](Fixture& f) {
             // The signature "s" is no real one. The error is still about the origin, so the
             // address is judged before the signature.
             f.feed.set_feed(UpdateFeed::release_json(
                 "0.2.14", std::nullopt, "https://localhost:1/v1/launcher/updates/x.tar.gz", "s"));
         },
         "Unexpected update origin", 0},
        {"another path",
         [](Fixture& f) {
             // Same host and scheme as the service, but outside the updates path, so matching the
             // host alone is not enough.
             f.feed.set_feed(UpdateFeed::release_json(
                 "0.2.14", std::nullopt, f.service.base() + "/v1/launcher/blobs/x.tar.gz", "s"));
         },
         "Unexpected update origin", 0},
        {"plain http",
         [](Fixture& f) {
             // Replacing the first five characters, "https", with "http" changes only the scheme;
             // host, port and path stay correct.
             std::string url = f.feed.file_url("lantern.tar.gz");
             url.replace(0, 5, "http");
             f.feed.set_feed(UpdateFeed::release_json("0.2.14", std::nullopt, url, "s"));
         },
         "Unexpected update origin", 0},
        {"signed by another key",
         [](Fixture& f) {
             // offer() signs with the fixture's key. The feed is then written again with a
             // signature from a temporary signer, whose key is not the configured one.
             std::string archive = f.offer("0.2.14");
             f.feed.set_feed(
                 UpdateFeed::release_json("0.2.14", std::nullopt, f.feed.file_url("lantern.tar.gz"),
                                          UpdateSigner().sign_version(archive, "0.2.14")));
         },
         "The update was signed with another key than the updater's.", 1},
        {"archive changed after signing",
         [](Fixture& f) {
             // The feed keeps the signature of the first archive while the served bytes change, so
             // the key matches and the contents do not.
             f.offer("0.2.14");
             f.feed.set_file("lantern.tar.gz", make_tar_gz({{"quorvane-launcher", "evil", 0755}}));
         },
         "The update's signature does not verify.", 1},
        {"signed for another version",
         [](Fixture& f) {
             // The archive and the key are right and only the signed version differs. Without this
             // check an older signed archive could be passed off as a newer release.
             std::string archive = f.offer("0.2.14");
             f.feed.set_feed(UpdateFeed::release_json("0.2.14", std::nullopt,
                                                      f.feed.file_url("lantern.tar.gz"),
                                                      f.signer.sign_version(archive, "0.2.13")));
         },
         "The update's signature is for version 0.2.13, not 0.2.14.", 1},
        {"missing archive",
         [](Fixture& f) {
             f.offer("0.2.14");
             f.feed.set_file_reply("lantern.tar.gz", Reply{404, "{}"});
         },
         "Download request failed with status: 404 Not Found", 1},
        {"channel saved while downloading",
         [](Fixture& f) {
             // The setting changes on a progress event, when the first check of the channel has
             // already passed. The refusal shows that the saved channel is read again after the
             // download and before the install.
             f.offer("0.2.14");
             f.app.on_emit = [&f](std::string_view, const std::string&) {
                 (void)f.launcher.update_settings([](Settings& s) { s.channel = Channel::Beta; });
             };
         },
         "Channel changed. Check for updates again.", 1},
        {"local build in the game folder",
         [](Fixture& f) {
             // The local marker is looked for in the saved game folder, so wow_root must point
             // there. It exists before the run, yet one download is made, so this check belongs to
             // the step after the transfer.
             f.offer("0.2.14");
             const fs::path root = f.dir.path() / "_forever_";
             lantern_testing::make_game_folder(root);
             (void)f.launcher.update_settings([&](Settings& s) { s.wow_root = root; });
             write_file(root / "Interface/AddOns/.lantern-local", "local");
         },
         "Channel changed. Check for updates again.", 1},
    };
    for (const auto& c : cases) {
        Fixture f;
        c.arrange(f);
        EXPECT_EQ(error_of(f.run(Channel::Stable, "0.2.14")), c.error) << c.name;
        EXPECT_EQ(f.downloads(), c.downloads) << c.name;
        EXPECT_TRUE(f.untouched()) << c.name;
    }
}

// The check for a running game has to come after the download, since the player can start the game
// while it runs.
TEST(UpdateLauncher, GameStartedDuringTheDownloadStopsTheInstall) {
    Fixture f;
    const fs::path root = f.dir.path() / "_forever_";
    lantern_testing::make_game_folder(root);
    auto install = wow::find(root);
    ASSERT_TRUE(install);
    const std::string archive = f.offer("0.2.14", std::nullopt, 1'000'000);
    // Also serves as the flag that the game has been started: progress events arrive many times,
    // and only the first may start it.
    std::optional<lantern_testing::RunningProgram> game;
    f.app.on_emit = [&](std::string_view, const std::string&) {
        if (game)
            return;
        // The program must be running before start_game is called, because the launcher is meant
        // to find and adopt it. A failed ASSERT below leaves only this callback, not the test.
        game.emplace(lantern_testing::game_executable(root), std::vector<std::string>{"30"});
        ASSERT_TRUE(f.launcher.start_game(*install)); // adopts the running client
    };
    EXPECT_EQ(error_of(f.run(Channel::Stable, "0.2.14")), "Close WoW before updating Lantern");
    // The whole archive was still downloaded before the refusal.
    const std::string total = std::to_string(archive.size());
    EXPECT_EQ(f.progress().back(), "[" + total + "," + total + "]");
    EXPECT_TRUE(f.untouched());
}

TEST(UpdateLauncher, TheTimeOutCoversTheWholeDownload) {
    Fixture f;
    // Random contents, so the compressed archive stays large.
    const std::string archive =
        make_tar_gz({{"quorvane-launcher", crypto::random_bytes(400'000).value(), 0755}});
    // The feed is set by hand because offer() packs repeated letters, which would compress too
    // well for a slow transfer.
    f.feed.set_feed(UpdateFeed::release_json("0.2.14", std::nullopt,
                                             f.feed.file_url("lantern.tar.gz"),
                                             f.signer.sign_version(archive, "0.2.14")));
    Reply slow;
    // About 400,000 bytes in pieces of 1,024 make some 390 pieces. At 20 ms each the transfer
    // needs nearly 8 seconds, far beyond the 600 ms limit set below, though no single pause comes
    // near it.
    slow.body = archive;
    slow.chunked = true;
    slow.chunk_size = 1024;
    slow.chunk_delay = std::chrono::milliseconds(20); // each piece prompt, the whole too slow
    f.feed.set_file_reply("lantern.tar.gz", slow);

    // The updater is used directly because the command sets its own, much longer limits. The
    // service's certificate file is passed so that the HTTPS connection to the test service is
    // accepted.
    updater::Updater u({"0.2.13", f.signer.pubkey_config(), true, "linux", f.service.ca_file()});
    u.set_timeout(std::chrono::milliseconds(600));
    ASSERT_TRUE(u.set_endpoints({f.service.base() + "/v1/launcher/updates/latest.json"}));
    u.set_version_rule(commands::offer_version);
    auto offer = u.check();
    ASSERT_TRUE(offer && *offer);
    // The clock starts after the check, so only the download is measured. The 5 second bound lies
    // between the 600 ms limit and the nearly 8 seconds of a full transfer.
    const auto start = std::chrono::steady_clock::now();
    auto bytes = u.download(**offer, nullptr);
    ASSERT_FALSE(bytes);
    EXPECT_TRUE(bytes.error().starts_with("Could not download the update: ")) << bytes.error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    // The command's limits are compared as values, since waiting them out would take up to 90
    // seconds.
    EXPECT_EQ(commands::update_timeout(false), std::chrono::seconds(15));
    EXPECT_EQ(commands::update_timeout(true), std::chrono::seconds(90));
}

TEST(UpdateLauncher, FeedAnswersThatAreNotAnUpdate) {
    // A missing platforms field gives the same error as a release for macos only. A bad version is
    // reported ahead of the missing platform, a repeated field is refused rather than letting the
    // last one win, and null notes are accepted.
    struct Case {
        std::string feed;
        std::string error;
    } cases[] = {
        {R"({"version":"0.2.14"})", "The update feed has no release for linux."},
        {UpdateFeed::release_json("0.2.14", std::nullopt, "https://x/y", "s", "macos"),
         "The update feed has no release for linux."},
        {R"({"version":"latest","platforms":{}})",
         "The update feed's answer is not valid: invalid version `latest` in field `version`"},
        {R"({"version":"0.2.14","version":"0.2.15","platforms":{}})",
         "The update feed's answer is not valid: duplicate field `version`"},
        {R"({"version":"0.2.14","notes":null,"platforms":{}})",
         "The update feed has no release for linux."},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.feed.set_feed(c.feed);
        EXPECT_EQ(error_of(f.run(Channel::Stable)), c.error) << c.feed;
    }
}

// Only a program folder that the install or a release made is ever replaced: anything else is
// refused before the download, with every file left as it was.
TEST(UpdateLauncher, OnlyAMarkedProgramFolderIsReplaced) {
    const std::string refusal = "This copy of Mossbury\u2019s Lantern was not installed from a "
                                "release; update it the way it was installed.";
    // A folder needs both the right name and the right marker, so the cases break one or both of
    // these conditions.
    struct Case {
        const char* name;
        const char* folder; // a folder of its own, apart from the fixture's program folder
        bool marker;
        // Empty means the regular marker is written. The case called an empty marker therefore
        // uses a single newline, which is not an empty string and is written as it stands.
        std::string marker_text = "";
    } cases[] = {
        {"a bin folder of other programs", "home/.local/bin", false},
        {"the build tree", "build/packages/runtimes/launcher-main", false},
        {"the right name without the marker", "lib/quorvane-launcher", false},
        {"a marker in a folder of another name", "opt/lantern", true},
        {"a marker of another application", "lib/quorvane-launcher", true, "org.example.other\n"},
        {"an empty marker", "lib/quorvane-launcher", true, "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const fs::path folder = f.dir.path() / "elsewhere" / c.folder;
        write_file(folder / "quorvane-launcher", "old program");
        // These two files stand for other people's data. Replacing the whole folder would delete
        // them.
        write_file(folder / "other-tool", "someone else's");
        write_file(folder / "notes/todo.txt", "keep me");
        if (c.marker)
            c.marker_text.empty() ? mark_program_folder(folder)
                                  : write_file(folder / ".lantern-program-folder", c.marker_text);
        auto installer = std::make_shared<RecordingInstaller>(folder, "quorvane-launcher",
                                                              std::vector<std::string>{});
        f.offer("0.2.14");
        auto services = f.services();
        // Only this copy of the services points at the case's folder; the fixture's own installer
        // and program folder take no part.
        services.installer = installer;
        auto answer =
            commands::update_launcher(f.app, f.launcher, Channel::Stable, "0.2.14", services);
        EXPECT_EQ(error_of(answer), refusal);
        EXPECT_TRUE(f.service.requests().empty());
        EXPECT_EQ(read_file(folder / "quorvane-launcher"), "old program");
        EXPECT_EQ(read_file(folder / "other-tool"), "someone else's");
        EXPECT_EQ(read_file(folder / "notes/todo.txt"), "keep me");
        // The refusal comes before the staging folder is created, so nothing is left beside the
        // program folder.
        EXPECT_FALSE(fs::exists(installer->staging()));
        EXPECT_TRUE(f.app.restarts.empty());
        // The installer refuses on its own too.
        auto direct = installer->install(
            make_tar_gz({{"quorvane-launcher", "new", 0755}, program_marker_entry()}));
        EXPECT_EQ(direct ? "" : direct.error(), refusal);
        EXPECT_EQ(read_file(folder / "other-tool"), "someone else's");
    }
    // A link named as the marker is no marker.
    Fixture f;
    // The regular marker has to go first, since a link cannot be created under a name that exists.
    // The text is then reachable only through the link, so a check that followed links would
    // accept it.
    fs::remove(f.program_folder / ".lantern-program-folder");
    write_file(f.dir.path() / "marker-text", "com.mossbury.lantern\n");
    fs::create_symlink(f.dir.path() / "marker-text", f.program_folder / ".lantern-program-folder");
    f.offer("0.2.14");
    EXPECT_EQ(error_of(f.run(Channel::Stable, "0.2.14")), refusal);
    EXPECT_TRUE(f.untouched());
}

namespace {

// A small disk whose files are laid out first and which is then made read-only, as a system
// folder is to a player.
class ReadOnlyDisk : public lantern_testing::Mount {
public:
    // Mounted writable at first, with room for 4 MB, because the program folder has to be written
    // before freeze().
    ReadOnlyDisk() { mount("tmpfs", "tmpfs", "size=4m"); }
    // Remounts the same disk read-only; a remount ignores the source and file system type, hence
    // the null pointers. On failure it returns false and errno holds the reason, which the caller
    // prints.
    bool freeze() const {
        return ::mount(nullptr, path().c_str(), nullptr,
                       MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
    }
};

} // namespace

// A copy that the player could not replace is refused before the feed is asked, rather than after
// a download that could never be installed: a program folder whose parent the player may not
// change, and a staging name taken by a folder that is not the launcher's.
TEST(UpdateLauncher, ACopyThatCannotBeReplacedIsRefusedBeforeAnyRequest) {
    struct Result {
        std::string error;
        bool asked; // whether any request reached the service
    };
    // Runs one install against the given folder with an installer of its own, and also checks that
    // this installer never restarted.
    const auto update = [](Fixture& f, const fs::path& folder) {
        auto installer = std::make_shared<RecordingInstaller>(folder, "quorvane-launcher",
                                                              std::vector<std::string>{});
        auto services = f.services();
        services.installer = installer;
        auto answer =
            commands::update_launcher(f.app, f.launcher, Channel::Stable, "0.2.14", services);
        EXPECT_EQ(installer->restarts, 0);
        return Result{error_of(answer), !f.service.requests().empty()};
    };
    {
        SCOPED_TRACE("a parent the player may not change");
        Fixture f;
        f.offer("0.2.14");
        ReadOnlyDisk disk;
        fs::path folder;
        // Removing write permission does not stop root, so the test takes a different route for
        // each kind of user.
        const bool root = ::geteuid() == 0;
        if (root) {
            // Root may write anywhere the modes forbid; not on a read-only disk.
            if (!disk.mounted())
                GTEST_SKIP() << disk.skip_reason();
            folder = disk / "lib/quorvane-launcher";
            make_old_program_folder(folder);
            ASSERT_TRUE(disk.freeze()) << std::strerror(errno);
        } else {
            folder = f.dir.path() / "system/lib/quorvane-launcher";
            make_old_program_folder(folder);
            // Only the parent loses write permission. The files inside stay writable, but
            // replacing the folder itself means changing entries in its parent.
            fs::permissions(folder.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
        }
        const auto result = update(f, folder);
        // Write permission is given back before the checks, so the temporary folder can be removed
        // whatever their outcome.
        if (!root)
            fs::permissions(folder.parent_path(), fs::perms::owner_all);
        // The message names the parent, because that is the folder the player may not change.
        EXPECT_EQ(result.error, fmt::format("This copy of Mossbury\u2019s Lantern is in a folder "
                                            "you may not change ({}); update it the way it was "
                                            "installed.",
                                            folder.parent_path().string()));
        EXPECT_FALSE(result.asked);
        EXPECT_EQ(read_file(folder / "quorvane-launcher"), "old program");
        EXPECT_EQ(read_file(folder / "old.txt"), "old");
    }
    {
        SCOPED_TRACE("a player's folder at the staging name");
        Fixture f;
        f.offer("0.2.14");
        // The name comes from the fixture's installer. update() makes a second installer for the
        // same program folder, which must arrive at the same staging name for this case to work.
        const fs::path stage = f.installer->staging();
        write_file(stage / "notes.txt", "mine");
        const auto result = update(f, f.program_folder);
        EXPECT_EQ(result.error,
                  fmt::format("The update cannot use {}: it is not a folder that Mossbury\u2019s "
                              "Lantern made. Move it elsewhere and try again.",
                              stage.string()));
        // Refused before any request, and the player's file must survive: an update may not clear
        // a staging folder it did not make.
        EXPECT_FALSE(result.asked);
        EXPECT_EQ(read_file(stage / "notes.txt"), "mine");
        EXPECT_TRUE(f.untouched());
    }
}

namespace {

// Returns the exit status and the printed text. The arguments go in as one command line, so
// callers must quote paths and values that contain spaces.
std::pair<int, std::string> run_tool(const std::string& args) {
    return lantern_testing::run_command(lantern_testing::quoted(LANTERN_SIGN_UPDATE_EXE) + " " +
                                        args);
}

} // namespace

// What lantern-sign-update makes is what the updater takes: the feed serves the tool's record and
// archive, signed with the key the tool made, and the launcher installs it.
TEST(UpdateSigningTool, ItsKeyRecordAndSignatureInstallThroughTheFeed) {
    Fixture f;
    const fs::path key = f.dir.path() / "update.key";
    auto [made, pubkey] = run_tool("keygen " + quoted(key));
    ASSERT_EQ(made, 0) << pubkey;
    // Strips the trailing newlines so the key can be used as a setting. If the output held nothing
    // else, npos + 1 would wrap to 0 and the whole string would be erased, which the size check
    // then reports.
    pubkey.erase(pubkey.find_last_not_of('\n') + 1);
    EXPECT_EQ(pubkey.size(), 152u);
    // The public key can be read back from the key file at any time and must equal what keygen
    // printed.
    EXPECT_EQ(run_tool("public " + quoted(key)), std::make_pair(0, pubkey + "\n"));

    const fs::path archive = f.dir.path() / "quorvane-launcher-0.2.12-linux.tar.gz";
    write_file(archive,
               make_tar_gz({{"quorvane-launcher", "new program", 0755}, program_marker_entry()}));
    const std::string url = f.feed.file_url(archive.filename().string());
    const fs::path record = f.dir.path() / "feed.json";
    // With --out the record goes to the named file and only its path is printed, which the check
    // below compares in full.
    auto [signed_ok, printed] = run_tool("sign --key " + quoted(key) + " --version 0.2.12 --url '" +
                                         url + "' --notes 'Restore 0.2.13 to 0.2.12' --out " +
                                         quoted(record) + " " + quoted(archive));
    ASSERT_EQ(signed_ok, 0) << printed;
    EXPECT_EQ(printed, record.string() + "\n");
    // Both the archive and the record are served exactly as they lie on disk after the tool ran,
    // so no test helper has a part in the signing.
    f.feed.set_file(archive.filename().string(), read_file(archive));
    f.feed.set_feed(read_file(record));

    auto services = f.services();
    // The tool's key takes the place of the fixture signer's; with the old one the archive would
    // be refused as signed with another key.
    services.pubkey = pubkey;
    EXPECT_EQ(commands::update_launcher(f.app, f.launcher, Channel::Stable, std::nullopt, services),
              R"({"state":"available","version":"0.2.12"})");
    EXPECT_EQ(
        error_of(commands::update_launcher(f.app, f.launcher, Channel::Stable, "0.2.12", services)),
        restarting);
    EXPECT_EQ(read_file(f.program_folder / "quorvane-launcher"), "new program");
    EXPECT_TRUE(f.restarted());
}

TEST(UpdateSigningTool, RefusesWhatTheUpdaterWouldRefuse) {
    TempDir t;
    const fs::path key = t.path() / "update.key";
    ASSERT_EQ(run_tool("keygen " + quoted(key)).first, 0);
    // Kept to prove at the end that the failed keygen left the existing key file as it was.
    const std::string key_text = read_file(key);
    const fs::path archive = t.path() / "a.tar.gz";
    write_file(archive, "bytes");
    const std::string sign = "sign --key " + quoted(key) + " ";
    struct Case {
        std::string args;
        // Compared as a prefix only, since more text may follow, such as the rest of the usage
        // help.
        std::string printed; // its start
    } cases[] = {
        {"keygen " + quoted(key), "lantern-sign-update: cannot create " + key.string()},
        {sign + "--version latest --url https://x.example/a " + quoted(archive),
         "lantern-sign-update: latest is not a semantic version"},
        {sign + "--version 0.2.14 --url http://x.example/a " + quoted(archive),
         "lantern-sign-update: http://x.example/a is not an https URL"},
        {sign + "--version 0.2.14 --url https://x.example/a " + quoted(t.path() / "missing"),
         "lantern-sign-update: cannot read " + (t.path() / "missing").string()},
        {sign + "--version 0.2.14 " + quoted(archive), "usage: "},
        {"sign --key " + quoted(archive) + " --version 0.2.14 --url https://x.example/a " +
             quoted(archive),
         "lantern-sign-update: " + archive.string() + ": not an update signing key file"},
        {"", "usage: "},
    };
    for (const auto& c : cases) {
        auto [status, printed] = run_tool(c.args);
        EXPECT_NE(status, 0) << c.args;
        EXPECT_TRUE(printed.starts_with(c.printed)) << c.args << "\n" << printed;
    }
    // The existing key is never overwritten, and nothing was written beside the archive.
    EXPECT_EQ(read_file(key), key_text);
    // No case gives --out, so a record written by mistake would be looked for next to the archive.
    EXPECT_FALSE(fs::exists(archive.string() + ".json"));
    // A key file whose public half is not its secret's.
    auto raw = crypto::base64_decode(
        key_text.substr(key_text.find('\n') + 1, key_text.size() - key_text.find('\n') - 2));
    // The decoded text is the key file's second line: from the character after the first newline
    // up to, but not including, the final one. The next step flips one bit of the last byte, which
    // keeps the length and the encoding valid, so only comparing the two halves of the key can
    // reveal the change.
    ASSERT_TRUE(raw);
    (*raw)[raw->size() - 1] ^= 1;
    const fs::path bad = t.path() / "bad.key";
    // The first line is kept and the final newline put back, so the file's layout gives no other
    // reason to refuse it.
    write_file(bad,
               key_text.substr(0, key_text.find('\n') + 1) + crypto::base64_encode(*raw) + "\n");
    auto [status, printed] = run_tool("public " + quoted(bad));
    EXPECT_NE(status, 0);
    // Here the whole output is compared, so nothing, and above all no public key, may be printed
    // besides the error.
    EXPECT_EQ(printed, "lantern-sign-update: " + bad.string() +
                           ": the key file's public key is not its secret key's\n");
}
