/*
 * Runs the upload of played characters' journals after a game session, and the commands that list,
 * share and withdraw them, against a test service with scripted processes and temporary folders.
 * The fixture writes saved-variables files whose play times and file times lie on either side of a
 * fixed session start. A test signs in, lays out such a session, disturbs one thing and syncs. It
 * then compares the returned text, the requests the service logged and the claim file that ties a
 * WoW account to a launcher user. The expected bodies come from the journal code itself, so the
 * comparisons are about which journals are sent, and in what order.
 */
#include "commands.hpp"
#include "journal.hpp"
#include "watch.hpp"

#include "lantern_testing/fake_app.hpp"
#include "lantern_testing/game_folder.hpp"
#include "lantern_testing/memory_secret_store.hpp"
#include "lantern_testing/saved_variables.hpp"
#include "lantern_testing/scripted_processes.hpp"
#include "lantern_testing/test_service.hpp"
#include "qv_auction_ingest/signing.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;
namespace sv = lantern_testing::sv;
using namespace quorvane_launcher;
using namespace std::chrono_literals;
using lantern_testing::MemorySecretStore;
using lantern_testing::read_file;
using lantern_testing::Reply;
using lantern_testing::ScriptedProcesses;
using lantern_testing::TempDir;
using lantern_testing::TestService;
using qv_auction_ingest::signing::sha256_hex;
using std::chrono::system_clock;

namespace {

// Both the upload (POST) and the withdrawal (DELETE) go to this path, so faults are set by method
// and path together.
constexpr std::string_view recording = "/v1/launcher/recording";

// Differs from one call to the next in the id alone, which is enough to make the launcher see
// another user. The id is pasted in unescaped, so it must hold no quotes or backslashes.
std::string account_json(std::string_view id) {
    return R"({"user":{"id":")" + std::string(id) +
           R"(","name":"Someone","image":null},"tier":"free","beta":false})";
}

// Whole seconds, rounded down, as the base for the play times written into the saved variables.
std::int64_t now_s() {
    return std::chrono::floor<std::chrono::seconds>(system_clock::now().time_since_epoch()).count();
}

// An answer to hand to `service.fail`. It need not be a failure: `status(200, 600ms)` is a success
// that arrives late, which holds an upload open while something else changes.
Reply status(int code, std::chrono::milliseconds delay = 0ms) {
    Reply r;
    r.status = code;
    r.body = "{}";
    r.delay = delay;
    return r;
}

// The folders are built from `t`, so `t` has to stay declared before them. The launcher shares
// `processes` and `store` with the fixture, which lets a test change what the launcher sees after
// it has been built.
struct JournalSync : ::testing::Test {
    TestService service;
    TempDir t;
    fs::path root = t / "WoW" / "_forever_";
    fs::path data = t / "data";
    std::shared_ptr<ScriptedProcesses> processes = std::make_shared<ScriptedProcesses>();
    std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
    std::shared_ptr<Launcher> launcher;
    // Two minutes back, so play times 60 and 30 seconds ago fall inside the session and one a day
    // ago falls before it. Fixed once per test, while `now_s()` reads the clock at each call.
    system_clock::time_point started = system_clock::now() - 120s;

    // Also called by hand from the case tables, where it replaces the launcher with a new one on
    // the original folder. The service, the store and the data folder carry over from case to
    // case.
    void SetUp() override {
        lantern_testing::make_game_folder(root);
        launcher = std::make_shared<Launcher>(data, Settings{root, Channel::Stable}, processes,
                                              Api(service.endpoint()), store);
    }

    // Each call issues new tokens and gives the launcher a new session marker, even for the same
    // user. A negative `life` makes a token that has already expired by the launcher's clock.
    void sign_in(system_clock::duration life = 1h) {
        auto issued = service.issue_tokens();
        ASSERT_TRUE(
            launcher->signed_in(Tokens{SecretString(issued.access), SecretString(issued.refresh),
                                       system_clock::now() + life}));
    }
    // Empty when nobody is signed in.
    std::string marker() const { return launcher->session_marker().value_or(""); }

    // The result is dereferenced unchecked, so `root` must be a valid game folder at the time of
    // the call.
    WowInstall install() const { return *wow::find(root); }

    // The main account played two characters during the session; a third one not since long
    // before it. Another account's file was last written before the session began.
    void played_session() {
        // With the session starting 120 seconds ago, the first two characters count as played in
        // it and the third, 86400 seconds back, does not.
        const std::string chars =
            sv::character("Thornwick-Forever", "12", "\"Warrior\"", sv::played_at(now_s() - 60)) +
            sv::character("Brambles-Forever", "7", "\"Druid\"", sv::played_at(now_s() - 30)) +
            sv::character("Oldtimer-Forever", "60", "\"Mage\"", sv::played_at(now_s() - 86400));
        sv::write(root, "MOSSBURY#1", sv::file(sv::sync_on, chars));
        // Alt's play time lies inside the session, so the file time set below is what keeps this
        // account out.
        sv::write(
            root, "OTHER#2",
            sv::file(sv::sync_on, sv::character("Alt", "3", "", sv::played_at(now_s() - 60))));
        // Has to follow the write, which would otherwise leave the file with the current time.
        set_mtime(sv::path(root, "OTHER#2"), started - 1s);
    }

    // Sets access and modification time alike. The fraction of a second is dropped, so the file
    // can end up slightly older than `when`, never newer; for a time just before the session start
    // that is the harmless direction.
    static void set_mtime(const fs::path& p, system_clock::time_point when) {
        const auto s = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch());
        timespec times[2] = {{static_cast<time_t>(s.count()), 0},
                             {static_cast<time_t>(s.count()), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }

    // Reads the folder and the marker at the moment of the call, so it stands for a session in
    // which nothing changed up to the sync. A test of an earlier change must capture both
    // beforehand.
    std::expected<std::string, std::string> sync() {
        return journal::sync_after_exit(*launcher, install(), started, marker());
    }
    std::expected<std::string, std::string> sync_as(const std::string& m) {
        return journal::sync_after_exit(*launcher, install(), started, m);
    }

    // In order of arrival: the body for a POST, the bare method name for anything else, so a
    // withdrawal shows up as "DELETE".
    std::vector<std::string> uploads() const {
        std::vector<std::string> out;
        for (const auto& r : service.requests_to(recording))
            out.push_back(r.method == "POST" ? r.body : r.method);
        return out;
    }
    // The bodies the service should have received for these characters of "MOSSBURY#1".
    std::vector<std::string> bodies_of(std::vector<std::string> keys,
                                       std::string_view user = "user-1") const {
        // Read afresh from the game's files, so the folder must still hold what was uploaded.
        auto all = journal::list(root, user);
        EXPECT_TRUE(all);
        std::vector<std::string> out;
        for (const auto& key : keys) {
            // A character's id is the SHA-256 of user, account and character name with a NUL
            // between them. The NULs are added as single chars, because one inside a C string
            // literal would end the text there.
            std::string pre = std::string(user) + '\0' + "MOSSBURY#1" + '\0' + key;
            for (const auto& j : *all)
                if (j.character == sha256_hex(pre))
                    out.push_back(pretty_json(j.value()));
        }
        // A key without a journal would otherwise only shorten the list. The result follows the
        // order of `keys`, so comparing it with `uploads()` also fixes the order of sending.
        EXPECT_EQ(out.size(), keys.size());
        return out;
    }
    // Named by the hash of the WoW account and holding the hash of the launcher user who claimed
    // it.
    fs::path claim_file() const { return data / "journal-accounts" / sha256_hex("MOSSBURY#1"); }
};

} // namespace

// Two of the four characters are due: Oldtimer was not played in the session, and Alt's file is
// older than it.
TEST_F(JournalSync, UploadsTheSessionsJournalsAndClaimsTheAccount) {
    sign_in();
    played_session();
    const std::string before = read_file(sv::path(root, "MOSSBURY#1"));

    EXPECT_EQ(sync(), std::string("Journal sync complete."));
    const auto want = bodies_of({"Thornwick-Forever", "Brambles-Forever"});
    EXPECT_EQ(uploads(), want);
    // The body is indented text, not compact JSON. The comparison above cannot show this, since
    // both sides are formatted by the same code.
    EXPECT_NE(want[0].find("\n  \"character\": \""), std::string::npos) << want[0];
    for (const auto& r : service.requests_to(recording))
        EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(read_file(claim_file()), sha256_hex("user-1"));
    // The game's file is only read.
    EXPECT_EQ(read_file(sv::path(root, "MOSSBURY#1")), before);

    // The same user's next session uploads again.
    service.clear_log();
    // The claim now exists but names the same user, so it lets the sync through, and unchanged
    // files give the same bodies.
    EXPECT_EQ(sync(), std::string("Journal sync complete."));
    EXPECT_EQ(uploads(), want);
}

TEST_F(JournalSync, AnotherUsersCharacterIsLeftAlone) {
    sign_in();
    played_session();
    ASSERT_EQ(sync(), std::string("Journal sync complete."));
    service.clear_log();

    // Another launcher user signs in on this machine and plays the same WoW account.
    service.set_account_json(account_json("user-2"));
    // `sync()` takes the marker after this sign-in, so the marker matches and the claim left by
    // user-1 is what stops the sync.
    sign_in();
    EXPECT_EQ(sync(), std::string("Automatic sync skipped because the account changed."));
    EXPECT_TRUE(uploads().empty());
    EXPECT_EQ(read_file(claim_file()), sha256_hex("user-1"));
}

// Each case makes one change between the end of the session and the sync. Nothing may be uploaded,
// and no claim may be written either.
TEST_F(JournalSync, SignInOrSessionMovedOnBeforeTheSync) {
    played_session();
    struct Case {
        const char* name;
        // Takes the fixture as an argument, so a case works on the launcher that `SetUp` has just
        // made.
        std::function<void(JournalSync&)> change;
        std::expected<std::string, std::string> want;
    };
    // Trouble with the sign-in, the service or the process table comes back as an error; a folder
    // or game that moved on is an ordinary result text. Signing in anew is refused even for the
    // same user, because the marker differs.
    const std::vector<Case> cases{
        {"signed out", [](JournalSync& f) { (void)f.launcher->sign_out(); },
         std::unexpected(std::string("Account changed"))},
        {"signed in anew", [](JournalSync& f) { f.sign_in(); },
         std::unexpected(std::string("Account changed"))},
        {"token refused", [](JournalSync& f) { f.service.expire_access_tokens(); },
         std::unexpected(std::string("Signed out"))},
        {"service down",
         [](JournalSync& f) { f.service.fail("GET", "/v1/launcher/me", status(503), 1); },
         std::unexpected(std::string("Mossbury’s Lantern answered with HTTP 503"))},
        {"another folder chosen",
         [](JournalSync& f) {
             // A valid game folder too, so what stops the sync is that it is not the folder of the
             // session.
             const fs::path other = f.t / "Other" / "_forever_";
             lantern_testing::make_game_folder(other);
             ASSERT_TRUE(f.launcher->update_settings([&](Settings& s) { s.wow_root = other; }));
         },
         std::string("Sync stopped because the session changed.")},
        {"no folder saved",
         [](JournalSync& f) {
             ASSERT_TRUE(f.launcher->update_settings([](Settings& s) { s.wow_root.reset(); }));
         },
         std::string("Sync stopped because the session changed.")},
        {"folder no longer valid", [](JournalSync& f) { fs::remove(f.root / ".flavor.info"); },
         std::string("Sync stopped because the session changed.")},
        {"game started again",
         [](JournalSync& f) {
             f.processes->run(lantern_testing::game_executable(f.root), system_clock::now());
             ASSERT_TRUE(f.launcher->start_game(f.install()));
         },
         std::string("Sync stopped because the session changed.")},
        {"client still running",
         [](JournalSync& f) {
             // Without `start_game`, only the process table shows that a client is running.
             f.processes->run(lantern_testing::game_executable(f.root), system_clock::now());
         },
         std::string("Sync stopped because the session changed.")},
        {"process table unreadable", [](JournalSync& f) { f.processes->fail(true); },
         std::unexpected(std::string("process table unavailable"))},
    };
    for (const auto& c : cases) {
        SetUp();
        sign_in();
        // Folder and marker are captured before the change, as they belong to the finished
        // session. Reading them afterwards would hide a new sign-in, whose marker would then match
        // itself.
        const WowInstall session_install = install();
        const std::string session_marker = marker();
        c.change(*this);
        service.clear_log();
        auto got = journal::sync_after_exit(*launcher, session_install, started, session_marker);
        EXPECT_EQ(got, c.want) << c.name << ": " << (got ? *got : got.error());
        EXPECT_TRUE(uploads().empty()) << c.name;
        EXPECT_FALSE(fs::exists(claim_file())) << c.name;
        // Service, processes and folder outlive the case, so its faults, its running game and the
        // removed `.flavor.info` are undone here for the next one.
        processes->fail(false);
        processes->quit_all();
        service.clear_faults();
        lantern_testing::make_game_folder(root);
    }
}

TEST_F(JournalSync, NothingEligible) {
    sign_in();
    // Nothing played during the session.
    sv::write(root, "MOSSBURY#1",
              sv::file(sv::sync_on, sv::character("K", "3", "", sv::played_at(now_s() - 86400))));
    EXPECT_EQ(sync(), std::string("No eligible journals to sync."));
    // Played, but the addon's settings do not allow the automatic upload.
    sv::write(root, "MOSSBURY#1",
              sv::file("\t[\"settings\"] = {\n\t\t[\"record.sync\"] = false,\n\t},\n",
                       sv::character("K", "3", "", sv::played_at(now_s() - 30))));
    // The play time, 30 seconds ago, is inside the session this time, so the setting alone rules
    // the journal out.
    EXPECT_EQ(sync(), std::string("No eligible journals to sync."));
    EXPECT_TRUE(uploads().empty());
    EXPECT_FALSE(fs::exists(claim_file()));

    // Two accounts played during the session.
    played_session();
    // A file time inside the session brings Alt's account in beside the main one. The sync then
    // fails instead of choosing between them.
    set_mtime(sv::path(root, "OTHER#2"), system_clock::now());
    EXPECT_EQ(sync(), std::unexpected(std::string("Multiple active accounts")));
    // A broken file.
    sv::write(root, "OTHER#2", "ReruzadedDB = {");
    // Rewriting the file also gave it a current time, so it counts for the session. One unreadable
    // file fails the whole sync, although the other account's file is intact.
    EXPECT_EQ(sync(), std::unexpected(std::string(journal::cannot_parse)));
    EXPECT_TRUE(uploads().empty());
}

TEST_F(JournalSync, UploadFailureKeepsTheJournalsForNextTime) {
    sign_in();
    played_session();
    // The fault is used up by one POST. A second attempt would succeed and show up in the log, so
    // a count of one proves that the sync stopped.
    service.fail("POST", std::string(recording), status(500), 1);
    EXPECT_EQ(sync(), std::unexpected(std::string("Mossbury’s Lantern answered with HTTP 500")));
    // One attempt, and nothing after the failure.
    EXPECT_EQ(uploads().size(), 1u);
    // The claim is made before the first upload and stays after the failure. It names the same
    // user, so it does not block the retry.
    EXPECT_EQ(read_file(claim_file()), sha256_hex("user-1"));

    // Nothing was marked as sent: the next sync of the same session finds and sends them all.
    service.clear_log();
    EXPECT_EQ(sync(), std::string("Journal sync complete."));
    EXPECT_EQ(uploads(), bodies_of({"Thornwick-Forever", "Brambles-Forever"}));
    // A 401 on an upload is its own text.
    service.clear_log();
    service.fail("POST", std::string(recording), status(401), 1);
    EXPECT_EQ(sync(), std::unexpected(std::string("sign in to continue")));
}

// The session is checked again between uploads. Signing out at this stage gives the ordinary
// "stopped" text, whereas before the sync it is an error.
TEST_F(JournalSync, ChangesDuringTheUploadsStopThem) {
    struct Case {
        const char* name;
        std::function<void(JournalSync&)> change;
        std::expected<std::string, std::string> want;
    };
    const std::vector<Case> cases{
        {"signed in anew", [](JournalSync& f) { f.sign_in(); },
         std::string("Sync stopped because the session changed.")},
        {"signed out", [](JournalSync& f) { (void)f.launcher->sign_out(); },
         std::string("Sync stopped because the session changed.")},
        {"game started",
         [](JournalSync& f) {
             f.processes->run(lantern_testing::game_executable(f.root), system_clock::now());
             ASSERT_TRUE(f.launcher->start_game(f.install()));
         },
         std::string("Sync stopped because the session changed.")},
    };
    for (const auto& c : cases) {
        SetUp();
        sign_in();
        played_session();
        // The thread below waits for the first request to the recording path, so an entry left
        // from the previous case would set it off too early.
        service.clear_log();
        // The first upload is slow; the change happens while it is on its way.
        service.fail("POST", std::string(recording), status(200, 600ms), 1);
        // Polls every 5 ms, while the answer to the first upload takes 600 ms, which leaves the
        // change ample time to land before the second upload is considered.
        std::thread changer([&] {
            while (service.requests_to(recording).empty())
                std::this_thread::sleep_for(5ms);
            c.change(*this);
        });
        auto got = sync();
        // The change works on the fixture's launcher, which the next round replaces, so the thread
        // must have ended first.
        changer.join();
        EXPECT_EQ(got, c.want) << c.name;
        // The first journal stays sent; the second is not.
        EXPECT_EQ(uploads(), bodies_of({"Thornwick-Forever"})) << c.name;
        service.clear_faults();
        processes->quit_all();
    }
}

TEST_F(JournalSync, ClaimFolderUnusable) {
    sign_in();
    played_session();
    // A plain file where the claim folder belongs, so no claim can be stored. Without a claim
    // nothing is sent, and the error names the path.
    lantern_testing::write_file(data / "journal-accounts", "not a folder");
    auto got = sync();
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().find("journal-accounts"), std::string::npos) << got.error();
    EXPECT_TRUE(uploads().empty());
}

TEST_F(JournalSync, WatchedSessionEndsInAJournalSyncEvent) {
    sign_in();
    played_session();
    auto app = std::make_shared<lantern_testing::FakeApp>();
    // The client's start time becomes the start of the session, so it must lie before the play
    // times of 60 and 30 seconds ago.
    const auto client_start = started;
    processes->run(lantern_testing::game_executable(root), client_start);
    commands::GameWatch watch(app, launcher, [&](Session s) {
        return commands::start_post_game(app, launcher, std::move(s));
    });
    // The watch has to see the client running once before it quits; the end of the session is
    // found by comparing the two steps.
    watch.step();
    processes->quit_all();
    watch.step();
    // The sync runs in the background after the second step, so wait up to 500 times 10 ms, about
    // 5 seconds. The lock is released before each sleep so that the event can be delivered.
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard g(app->lock);
            if (app->events.size() == 3)
                break;
        }
        std::this_thread::sleep_for(10ms);
    }
    std::lock_guard g(app->lock);
    // Payloads are JSON text, which is why the message carries its own quotes. After a timeout
    // this comparison fails and shows the events that did arrive.
    EXPECT_EQ(app->events, (std::vector<std::pair<std::string, std::string>>{
                               {"game-running", "true"},
                               {"game-running", "false"},
                               {"journal-sync", "\"Journal sync complete.\""}}));
    EXPECT_EQ(uploads(), bodies_of({"Thornwick-Forever", "Brambles-Forever"}));
}

// ---- The journal commands.

TEST_F(JournalSync, JournalsCommand) {
    // Signed out: refused before the game folder is looked at.
    ASSERT_TRUE(launcher->update_settings([](Settings& s) { s.wow_root.reset(); }));
    EXPECT_EQ(commands::journals(*launcher), std::unexpected(std::string("Sign in first")));

    sign_in();
    EXPECT_EQ(commands::journals(*launcher),
              std::unexpected(std::string("Choose World of Warcraft first")));
    // The folder is valid but nobody has played in it yet, which has a message of its own.
    ASSERT_TRUE(launcher->update_settings([&](Settings& s) { s.wow_root = root; }));
    EXPECT_EQ(commands::journals(*launcher),
              std::unexpected(std::string("No WoW accounts found. Exit WoW after playing first.")));

    // Every character of every account, whatever the session or the addon's settings.
    played_session();
    auto all = journal::list(root, "user-1");
    ASSERT_TRUE(all);
    // Three characters of the main account and Alt from the other one.
    EXPECT_EQ(all->size(), 4u);
    EXPECT_EQ(commands::journals(*launcher), journal::to_json(*all));

    // A failed account lookup is reported as such and not taken for being signed out.
    service.fail("GET", "/v1/launcher/me", status(500), 1);
    EXPECT_EQ(commands::journals(*launcher),
              std::unexpected(std::string("Mossbury’s Lantern answered with HTTP 500")));
}

TEST_F(JournalSync, ShareJournalCommand) {
    played_session();
    // The command takes the hashed id, not a character name, so it is built here in the same way
    // as in `bodies_of`.
    const std::string thornwick =
        sha256_hex(std::string("user-1") + '\0' + "MOSSBURY#1" + '\0' + "Thornwick-Forever");
    EXPECT_EQ(commands::share_journal(*launcher, "user-1", thornwick),
              std::unexpected(std::string("Sign in first")));

    sign_in();
    // Another owner: refused before any upload or withdrawal.
    EXPECT_EQ(commands::share_journal(*launcher, "user-2", std::nullopt),
              std::unexpected(std::string("Account changed. Reopen sharing.")));
    EXPECT_EQ(commands::share_journal(*launcher, "user-2", thornwick),
              std::unexpected(std::string("Account changed. Reopen sharing.")));
    EXPECT_TRUE(uploads().empty());

    EXPECT_EQ(commands::share_journal(*launcher, "user-1", thornwick), std::string("null"));
    EXPECT_EQ(uploads(), bodies_of({"Thornwick-Forever"}));
    EXPECT_EQ(service.recording(), bodies_of({"Thornwick-Forever"})[0]);
    // Sharing by hand claims no account; only the automatic sync does.
    EXPECT_FALSE(fs::exists(data / "journal-accounts"));

    // Has the length and alphabet of a SHA-256 in hex, but belongs to no journal.
    EXPECT_EQ(commands::share_journal(*launcher, "user-1", std::string(64, 'a')),
              std::unexpected(std::string("Journal not found")));
    // The hash of another user's view of the same character is not this user's journal.
    EXPECT_EQ(commands::share_journal(*launcher, "user-1",
                                      sha256_hex(std::string("user-2") + '\0' + "MOSSBURY#1" +
                                                 '\0' + "Thornwick-Forever")),
              std::unexpected(std::string("Journal not found")));

    // Withdrawing needs no game folder.
    ASSERT_TRUE(launcher->update_settings([](Settings& s) { s.wow_root.reset(); }));
    service.clear_log();
    EXPECT_EQ(commands::share_journal(*launcher, "user-1", std::nullopt), std::string("null"));
    EXPECT_EQ(uploads(), std::vector<std::string>{"DELETE"});
    EXPECT_FALSE(service.recording());
    // Sharing has to read the journal from the game's files, so unlike withdrawing it does need
    // the folder.
    EXPECT_EQ(commands::share_journal(*launcher, "user-1", thornwick),
              std::unexpected(std::string("Choose World of Warcraft first")));

    ASSERT_TRUE(launcher->update_settings([&](Settings& s) { s.wow_root = root; }));
    service.fail("POST", std::string(recording), status(500), 1);
    EXPECT_EQ(commands::share_journal(*launcher, "user-1", thornwick),
              std::unexpected(std::string("Mossbury’s Lantern answered with HTTP 500")));
    // The service no longer knows the token: "Sign in first", and the sign-in stays.
    service.expire_access_tokens();
    // The launcher still takes the token for valid, as its own expiry time is an hour away, so the
    // refusal comes from the service.
    EXPECT_EQ(commands::share_journal(*launcher, "user-1", thornwick),
              std::unexpected(std::string("Sign in first")));
    EXPECT_TRUE(launcher->session_marker());
}

TEST_F(JournalSync, ShareJournalRefreshesAnExpiredToken) {
    played_session();
    // Already expired by the launcher's clock, so the withdrawal must first trade the refresh
    // token for a new access token.
    sign_in(-1s);
    const auto before = service.requests_to("/api/auth/oauth2/token").size();
    EXPECT_EQ(commands::share_journal(*launcher, "user-1", std::nullopt), std::string("null"));
    // Exactly one renewal for the whole command, counted from after the sign-in.
    EXPECT_EQ(service.requests_to("/api/auth/oauth2/token").size(), before + 1);
    EXPECT_EQ(uploads(), std::vector<std::string>{"DELETE"});
}
