/*
 * Runs the journal reader and the account claims against real folders in temporary directories.
 * Most tests write saved-variables files with the sv helpers, call journal::list or
 * journal::collect, and compare the resulting JSON or character hashes with values worked out
 * here. Passing a start time to collect turns on the session window, with its checks of settings,
 * file times and recorded sessions; list takes no such time. Failures that a folder cannot produce
 * on demand are forced by a replaced readdir and by a child process with little memory. The claim
 * tests stand apart and use only a data folder.
 */
#include "journal.hpp"

#include "api.hpp"

#include "lantern_testing/peak_memory.hpp"
#include "lantern_testing/saved_variables.hpp"
#include "lantern_testing/temp_dir.hpp"
#include "qv_auction_ingest/signing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
namespace sv = lantern_testing::sv;
using namespace quorvane_launcher;
using lantern_testing::read_file;
using lantern_testing::TempDir;
using lantern_testing::write_file;
using qv_auction_ingest::signing::sha256_hex;
using std::chrono::system_clock;

// The disk failing in the middle of a folder listing, which no real folder here does on demand:
// while `readdir_calls_left` is not negative, the call that brings it below zero fails with EIO.
namespace {
std::atomic<int> readdir_calls_left{-1};
}

// Having the C library's name and linkage, this definition takes the place of the library's own
// for calls that bind to it by name. It forwards to the real function unless a failure is due.
extern "C" struct dirent* readdir(DIR* dir) {
    using Real = struct dirent* (*)(DIR*);
    // RTLD_NEXT looks past this definition to the next one; a plain call by name would recurse
    // without end. As a static local it is looked up once, even with several threads.
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "readdir"));
    // With the counter at 3, three calls pass and leave it at 0. The fourth finds 0, fails, and
    // leaves -1, which turns the failure off again.
    if (readdir_calls_left.load() >= 0 && readdir_calls_left.fetch_sub(1) == 0) {
        // readdir returns null both at the end of a folder and on an error, so errno is the only
        // thing that tells the caller which it was.
        errno = EIO;
        return nullptr;
    }
    return real(dir);
}

namespace {

constexpr std::string_view user = "discord-9001";

// Works out a character's hash independently of the reader: user id, account folder and character
// key, joined by zero bytes. The separators keep different splits apart, so folder "A" with key
// "BK" does not hash like folder "AB" with key "K".
std::string hash_of(std::string_view folder, std::string_view key, std::string_view id = user) {
    std::string pre(id);
    pre.push_back('\0');
    pre.append(folder);
    pre.push_back('\0');
    pre.append(key);
    return sha256_hex(pre);
}

std::string compact(const std::vector<Journal>& js) {
    return journal::to_json(js);
}

// Whole seconds since 1970, rounded down, the unit of the "u" times in the saved variables.
std::int64_t now_s() {
    return std::chrono::floor<std::chrono::seconds>(system_clock::now().time_since_epoch()).count();
}

// Gives the error text of a collection. Success gives a fixed text in brackets, so a comparison
// with an expected message fails readably instead of reading an error that is not there.
std::string collect_error(const fs::path& root,
                          std::optional<system_clock::time_point> start = std::nullopt) {
    auto r = journal::collect(root, user, start);
    return r ? std::string("(collected)") : r.error();
}

// Sets access and modification time to the nanosecond, which the window's boundary check needs.
// The time must not lie before 1970, since the remainder would then be negative and utimensat
// would refuse it.
void set_mtime(const fs::path& p, system_clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
    timespec times[2];
    for (auto& ts : times) {
        ts.tv_sec = static_cast<time_t>(ns.count() / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(ns.count() % 1'000'000'000);
    }
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

} // namespace

TEST(JournalCollect, FolderErrors) {
    TempDir t;
    EXPECT_EQ(collect_error(t / "missing"), "Check the game folder");
    fs::create_directories(t / "game" / "WTF");
    // WTF exists but holds no "Account" folder, which is reported differently from a game folder
    // that is not there at all.
    EXPECT_EQ(collect_error(t / "game"), "No WoW accounts found. Exit WoW after playing first.");
    // "Account" present but empty: nothing, and no message.
    fs::create_directories(t / "game" / "WTF" / "Account");
    auto r = journal::collect(t / "game", user, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->journals.empty());
    EXPECT_FALSE(r->account);
}

TEST(JournalCollect, BuildsTheJournalFormat) {
    TempDir t;
    // A quests ring of 5 slots whose head is 2: newest first is 2, 1, 5, 4, 3. Slot 4 is not a
    // table and yields nothing. Fields that are negative, fractions, digit strings or booleans
    // are left out; a value past the 32-bit range saturates.
    std::vector<sv::Slot> quests{
        {{{"u", "1700000001"}, {"q", "11"}, {"xp", "-1"}}},
        {{{"u", "1700000002"}, {"q", "12"}, {"lvl", "2.5"}, {"npc", "\"77\""}, {"d", "true"}}},
        {{{"q", "13"}, {"item", "3e9"}}},
        {},
        {{{"q", "15"}, {"d", "0"}}},
    };
    std::string quests_ring = sv::ring("quests", "5", "5", "2", quests);
    // Slot 4 written as a string instead of a table.
    quests_ring.replace(quests_ring.find("\t\t\t\t\t\t\t{\n\t\t\t\t\t\t\t}, -- [4]"),
                        std::string_view("\t\t\t\t\t\t\t{\n\t\t\t\t\t\t\t}, -- [4]").size(),
                        "\t\t\t\t\t\t\t\"gone\", -- [4]");
    // The other rings cover the odd shapes. "deaths" has nothing recorded and still gets a count
    // of 0. "xp" has no max, which acts as 1, so its n of 2 is cut to 1. "flights" is a number
    // instead of a table and leaves no trace in the counts.
    const std::string rings = quests_ring + sv::ring("deaths", "3", "0", "0", {}) +
                              sv::ring("xp", "", "2", "", {{{{"xp", "40"}}}}) +
                              "\t\t\t\t\t[\"flights\"] = 7,\n";
    sv::write(t.path(), "MOSSBURY#1",
              sv::file("", sv::character("Thornwick-Forever", "12", "\"Warrior\"", rings)));

    auto r = journal::collect(t.path(), user, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->account);
    // Keys come out in alphabetical order. The quests count is 5 although only four quest events
    // follow, because the count comes from the ring's counters and not from the slots that could
    // be read. The 3e9 of slot 3 becomes 2147483647, and the -1 of slot 1 is dropped.
    const std::string want =
        "[{\"character\":\"" + hash_of("MOSSBURY#1", "Thornwick-Forever") +
        "\",\"class\":\"Warrior\",\"counts\":{\"deaths\":0,\"quests\":5,\"xp\":1},\"events\":["
        "{\"category\":\"quests\",\"q\":12,\"u\":1700000002},"
        "{\"category\":\"quests\",\"q\":11,\"u\":1700000001},"
        "{\"category\":\"quests\",\"d\":0,\"q\":15},"
        "{\"category\":\"quests\",\"item\":2147483647,\"q\":13},"
        "{\"category\":\"xp\",\"xp\":40}],\"level\":12}]";
    EXPECT_EQ(compact(r->journals), want);
    EXPECT_EQ(r->journals[0].character, hash_of("MOSSBURY#1", "Thornwick-Forever"));
    // The indented form that an upload sends, byte for byte.
    const std::string upload = "{\n"
                               "  \"character\": \"" +
                               hash_of("MOSSBURY#1", "Thornwick-Forever") +
                               "\",\n"
                               "  \"class\": \"Warrior\",\n"
                               "  \"counts\": {\n"
                               "    \"deaths\": 0,\n"
                               "    \"quests\": 5,\n"
                               "    \"xp\": 1\n"
                               "  },\n"
                               "  \"events\": [\n"
                               "    {\n"
                               "      \"category\": \"quests\",\n"
                               "      \"q\": 12,\n"
                               "      \"u\": 1700000002\n"
                               "    },\n"
                               "    {\n"
                               "      \"category\": \"quests\",\n"
                               "      \"q\": 11,\n"
                               "      \"u\": 1700000001\n"
                               "    },\n"
                               "    {\n"
                               "      \"category\": \"quests\",\n"
                               "      \"d\": 0,\n"
                               "      \"q\": 15\n"
                               "    },\n"
                               "    {\n"
                               "      \"category\": \"quests\",\n"
                               "      \"item\": 2147483647,\n"
                               "      \"q\": 13\n"
                               "    },\n"
                               "    {\n"
                               "      \"category\": \"xp\",\n"
                               "      \"xp\": 40\n"
                               "    }\n"
                               "  ],\n"
                               "  \"level\": 12\n"
                               "}";
    EXPECT_EQ(pretty_json(r->journals[0].value()), upload);
}

// A level counts only as a whole number from 1 to 100, and a class only as a string of 1 to 24
// ASCII letters. Class names are not checked against a list, so "DRUIDxx" passes, while a space,
// an accented letter or a 25th letter gives null. A bad value never costs the character its entry.
TEST(JournalCollect, LevelAndClassRules) {
    struct Case {
        std::string level, klass;
        std::string want_level, want_class;
    };
    const std::vector<Case> cases{
        {"1", "\"Mage\"", "1", "\"Mage\""},
        {"100", "\"DRUIDxx\"", "100", "\"DRUIDxx\""},
        {"0", "\"Death Knight\"", "null", "null"},
        {"101", "\"" + std::string(25, 'a') + "\"", "null", "null"},
        {"100.5", "\"\"", "null", "null"},
        {"\"12\"", "7", "null", "null"},
        {"", "\"" + std::string(24, 'Z') + "\"", "null", "\"" + std::string(24, 'Z') + "\""},
        {"2147483648", "\"M\\195\\169ge\"", "null", "null"},
    };
    for (const auto& c : cases) {
        TempDir t;
        sv::write(t.path(), "A", sv::file("", sv::character("K", c.level, c.klass, "")));
        auto r = journal::list(t.path(), user);
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(r->size(), 1u);
        const std::string got = compact(*r);
        // The character after the value is part of the search, so that a wanted level of 1 cannot
        // match inside 100. Level is the last key of the object, hence the closing brace.
        EXPECT_NE(got.find("\"class\":" + c.want_class + ","), std::string::npos)
            << c.klass << " -> " << got;
        EXPECT_NE(got.find("\"level\":" + c.want_level + "}"), std::string::npos)
            << c.level << " -> " << got;
    }
}

// A ring is read backwards from its head and wraps from slot 1 to slot max. Before that max is
// raised to at least 1, n is brought into 0 to max, and head is cut to max. With max 10, n 50 and
// head 3, n becomes 10 and the slots come as 3, 2, 1, 10, 9 and so on down to 4.
TEST(JournalCollect, RingCountersAndSlotOrder) {
    // Slot i carries q = i, so the q values of the events show directly in which order the slots
    // were visited.
    auto slots = [](int count) {
        std::vector<sv::Slot> out;
        for (int i = 1; i <= count; ++i)
            out.push_back({{{"q", std::to_string(i)}}});
        return out;
    };
    struct Case {
        std::string max, n, head;
        std::vector<sv::Slot> items;
        std::string want_count;
        std::vector<int> want_q; // slot numbers, newest first
    };
    const std::vector<Case> cases{
        {"5", "5", "2", slots(5), "5", {2, 1, 5, 4, 3}},
        {"0", "4", "1", slots(3), "1", {1}}, // max 0 acts as 1
        {"10", "50", "3", slots(10), "10", {3, 2, 1, 10, 9, 8, 7, 6, 5, 4}},
        {"10", "-3", "3", slots(10), "0", {}},
        {"", "", "", slots(2), "0", {}},        // nothing recorded: n missing
        {"40", "40", "0", slots(40), "40", {}}, // head 0 acts as max; 30 at most
        {"8.5", "1", "1", slots(1), "1", {1}},  // a fractional max reads as 1
        {"5", "2", "9", slots(5), "2", {5, 4}}, // a head above max is clamped
    };
    for (const auto& c : cases) {
        TempDir t;
        sv::write(t.path(), "A",
                  sv::file("", sv::character("K", "", "",
                                             sv::ring("loots", c.max, c.n, c.head, c.items))));
        auto r = journal::list(t.path(), user);
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(r->size(), 1u);
        const auto j = (*r)[0].value();
        EXPECT_EQ(qv_core::json::compact(*j.find("counts")), "{\"loots\":" + c.want_count + "}")
            << c.max << "/" << c.n << "/" << c.head;
        const auto& events = j.find("events")->items;
        // The count still says 40, but the events stop after 30: head 0 acts as 40, so they run
        // from slot 40 down to slot 11.
        if (c.n == "40") {
            ASSERT_EQ(events.size(), 30u);
            EXPECT_EQ(events.front().find("q")->text, "40");
            EXPECT_EQ(events.back().find("q")->text, "11");
            continue;
        }
        std::vector<int> got;
        for (const auto& e : events)
            got.push_back(std::stoi(e.find("q")->text.str()));
        EXPECT_EQ(got, c.want_q) << c.max << "/" << c.n << "/" << c.head;
    }

    // The largest ring: slots found by number whichever way they were written.
    TempDir t;
    // The max of 1000000 is itself cut to 100000. With no head given, reading starts at that cut
    // max, so n = 3 visits slots 100000, 99999 and 99998. The keys are written as an integer, a
    // float and in hexadecimal (0x1869E is 99998), and all three must be found.
    std::string big = "\t\t\t\t\t[\"steps\"] = {\n\t\t\t\t\t\t[\"max\"] = 1000000,\n"
                      "\t\t\t\t\t\t[\"n\"] = 3,\n\t\t\t\t\t\t[\"items\"] = {\n"
                      "\t\t\t\t\t\t\t[100000] = {[\"q\"] = 1},\n"
                      "\t\t\t\t\t\t\t[99999.0] = {[\"q\"] = 2},\n"
                      "\t\t\t\t\t\t\t[0x1869E] = {[\"q\"] = 3},\n"
                      "\t\t\t\t\t\t},\n\t\t\t\t\t},\n";
    sv::write(t.path(), "A", sv::file("", sv::character("K", "", "", big)));
    auto r = journal::list(t.path(), user);
    ASSERT_TRUE(r) << r.error();
    EXPECT_NE(compact(*r).find("\"events\":[{\"category\":\"steps\",\"q\":1},{\"category\":"
                               "\"steps\",\"q\":2},{\"category\":\"steps\",\"q\":3}]"),
              std::string::npos)
        << compact(*r);
}

TEST(JournalCollect, CharacterEntriesAndDatabaseShapes) {
    TempDir t;
    // A number key and a non-table value are skipped; keys are hashed as written.
    const std::string chars = sv::character("Thornwick", "", "", "") +
                              sv::character("thornwick", "", "", "") +
                              "\t\t\t[7] = {},\n\t\t\t[\"Loose\"] = \"text\",\n";
    sv::write(t.path(), "A", sv::file("", chars));
    int n = 0;
    // Five more accounts whose database is nil, a number, absent or wrongly shaped inside. Each is
    // valid Lua, so it adds no characters and raises no error, unlike a file that cannot be
    // parsed.
    for (std::string_view db : {"ReruzadedDB = nil\n", "ReruzadedDB = 4\n", "Other = {}\n",
                                "ReruzadedDB = {[\"journal\"] = {[\"chars\"] = 1}}\n",
                                "ReruzadedDB = {[\"journal\"] = true}\n"})
        sv::write(t.path(), "B" + std::to_string(++n), db);

    auto r = journal::list(t.path(), user);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].character, hash_of("A", "Thornwick"));
    EXPECT_EQ((*r)[1].character, hash_of("A", "thornwick"));
    EXPECT_EQ(compact({(*r)[0]}), "[{\"character\":\"" + hash_of("A", "Thornwick") +
                                      "\",\"class\":null,\"counts\":{},\"events\":[],"
                                      "\"level\":null}]");
    // The same character for another user is another hash.
    auto other = journal::list(t.path(), "discord-1");
    ASSERT_TRUE(other);
    EXPECT_EQ((*other)[0].character, hash_of("A", "Thornwick", "discord-1"));
}

// One unreadable file fails the whole collection even though the account beside it is fine. The
// caller is told to try again rather than handed a partial answer.
TEST(JournalCollect, BrokenFileEndsTheCollection) {
    TempDir t;
    sv::write(t.path(), "Good", sv::file("", sv::character("K", "3", "", "")));
    // Caught half-written by the game.
    const std::string whole = sv::file("", sv::character("K", "3", "", ""));
    // Half of the text ends inside open tables, so it cannot parse as a complete file.
    sv::write(t.path(), "Torn", whole.substr(0, whole.size() / 2));
    EXPECT_EQ(collect_error(t.path()), "Could not read the journal. Exit WoW and try again.");
}

// Links are refused at each level below "Account": the account folder, its SavedVariables folder
// and the file itself. Everything the links point to is a good file, so a reader that followed one
// would produce a journal and fail the check for an empty list.
TEST(JournalCollect, LinksAndOddEntriesAreSkipped) {
    TempDir t;
    TempDir elsewhere;
    const std::string text = sv::file("", sv::character("K", "3", "", ""));
    sv::write(elsewhere.path(), "Real", text);
    const fs::path accounts = t / "WTF" / "Account";
    fs::create_directories(accounts);
    // The account folder itself a link.
    fs::create_directory_symlink(elsewhere / "WTF" / "Account" / "Real", accounts / "Linked");
    // "SavedVariables" a link.
    fs::create_directories(accounts / "SvLink");
    fs::create_directory_symlink(elsewhere / "WTF" / "Account" / "Real" / "SavedVariables",
                                 accounts / "SvLink" / "SavedVariables");
    // The file a link.
    fs::create_directories(accounts / "FileLink" / "SavedVariables");
    fs::create_symlink(sv::path(elsewhere.path(), "Real"),
                       accounts / "FileLink" / "SavedVariables" / "Reruzaded.lua");
    // A plain file where an account folder would be, and a folder where the file would be.
    write_file(accounts / "notes.txt", text);
    // Creates the path of the saved-variables file as a folder, so the name matches but there is
    // no regular file to read.
    fs::create_directories(sv::path(t.path(), "Dir"));
    // A folder name that is not UTF-8.
    sv::write(t.path(), std::string("Bad\xff", 4), text);

    auto r = journal::list(t.path(), user);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->empty()) << compact(*r);

    // A link above the account folders: the game folder itself may be reached through a link.
    sv::write(t.path(), "Plain", text);
    // Only the way to the game folder goes through a link here. The odd entries from above are
    // still in place, so the single journal must come from "Plain".
    fs::create_directory_symlink(t.path(), elsewhere / "game");
    auto through = journal::list(elsewhere / "game", user);
    ASSERT_TRUE(through) << through.error();
    ASSERT_EQ(through->size(), 1u);
    EXPECT_EQ((*through)[0].character, hash_of("Plain", "K"));
}

TEST(JournalCollect, SizeLimit) {
    TempDir t;
    const std::string text = sv::file("", sv::character("K", "3", "", ""));
    // The limit is inclusive: a file of exactly file_limit bytes is read, and one byte more leaves
    // it out without an error.
    for (auto [name, size] : {std::pair{"AtLimit", journal::file_limit},
                              std::pair{"OverLimit", journal::file_limit + 1}}) {
        std::string big = text;
        // Padding with trailing spaces keeps the text valid Lua, so size is the only difference
        // between the two files.
        big.resize(size, ' ');
        sv::write(t.path(), name, big);
    }
    auto r = journal::list(t.path(), user);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].character, hash_of("AtLimit", "K"));
}

TEST(JournalCollect, WithoutWindowEveryAccount) {
    TempDir t;
    sv::write(t.path(), "One", sv::file("", sv::character("A", "1", "", "")));
    sv::write(t.path(), "Two", sv::file("", sv::character("B", "2", "", "")));
    auto r = journal::collect(t.path(), user, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    // Without a start time no single account is singled out, so several accounts are allowed and
    // the account field stays empty.
    EXPECT_FALSE(r->account);
    ASSERT_EQ(r->journals.size(), 2u);
    // Compared as a set because the order in which a folder lists its entries is not fixed.
    std::set<std::string> got{r->journals[0].character, r->journals[1].character};
    EXPECT_EQ(got, (std::set<std::string>{hash_of("One", "A"), hash_of("Two", "B")}));
}

TEST(JournalCollect, AListingThatFailsPartWayIsAnError) {
    TempDir t;
    for (const char* name : {"One", "Two", "Three"})
        sv::write(t.path(), name, sv::file("", sv::character("K", "1", "", "")));
    // The same folders list without trouble first, which shows that the error below comes from the
    // forced failure and not from the files.
    ASSERT_TRUE(journal::list(t.path(), user));
    // ".", ".." and the first folders come, then the disk fails: what was found is not the
    // answer, as a second active account may be among the rest.
    readdir_calls_left = 3;
    const std::string error = collect_error(t.path());
    // Switched off before the check, so that a collection that made fewer calls than planned
    // cannot leave a failure waiting for later code.
    readdir_calls_left = -1;
    EXPECT_EQ(error, "No WoW accounts found. Exit WoW after playing first.");
}

// Running out of memory must end in an ordinary error and a diagnostic, not in the end of the
// process. The reading happens in a child, because the address-space limit holds for a whole
// process and lowering its hard part cannot normally be undone.
TEST(JournalCollect, AFileTooBigForMemoryCannotBeRead) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit does not mix with the address sanitizer";
#else
    TempDir t;
    // 40 MB of empty tables: well inside the size limit, far more memory than the limit below.
    std::string text = "ReruzadedDB = { journal = { chars = { K = { rings = { ";
    // The extra 100 bytes leave room for the last pair and the closing braces, so the string does
    // not grow, and get copied, at its full size.
    text.reserve(40'000'000 + 100);
    while (text.size() < 40'000'000)
        text += "{},";
    text += "} } } } }\n";
    sv::write(t.path(), "Huge", text);
    // The text is on disk now. Its memory is given back before the fork so that the child does not
    // start with it counted in its address space.
    text = {};
    text.shrink_to_fit();

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // Redirected before the fork, so the child inherits the redirection and its diagnostics end up
    // in the text read back below.
    testing::internal::CaptureStderr();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(out[0]);
        // The first number in statm is the process's total address space in pages. The limit is
        // set to that plus 256 MiB, so the child can keep what it already has mapped and only the
        // growth while reading is restricted.
        long pages = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld", &pages) != 1)
                pages = 0;
            std::fclose(f);
        }
        const rlim_t room =
            static_cast<rlim_t>(pages) * static_cast<rlim_t>(::getpagesize()) + (256u << 20);
        rlimit limit{room, room};
        ::setrlimit(RLIMIT_AS, &limit);
        // The result goes back through the pipe, as the child shares no memory with the parent. It
        // then leaves with _exit, which skips exit handlers and the test framework's own clean-up
        // that belong to the parent.
        auto r = journal::list(t.path(), user);
        const std::string said = r ? std::string("(listed)") : r.error();
        (void)!::write(out[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(out[1]);
    // The parent has closed its own write end, so read returns 0 once the child is gone; otherwise
    // this loop would wait for ever. Reading before waitpid also means the child cannot block on a
    // full pipe.
    std::string said;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        said.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string diagnostics = testing::internal::GetCapturedStderr();
    // An uncaught exception would abort the child, which counts as ended by a signal and not as
    // exited.
    ASSERT_TRUE(WIFEXITED(status)) << "the collection ended the process";
    // The caller gets a short message without the cause; the cause and the folder go to standard
    // error.
    EXPECT_EQ(said, "Could not read Mossbury's journal");
    EXPECT_NE(diagnostics.find("quorvane-launcher: out of memory reading the journals under "),
              std::string::npos)
        << diagnostics;
#endif
}

TEST(JournalCollect, ALargeFileIsReadInLittleMoreMemoryThanItsSize) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's own memory hides the reader's";
#else
    TempDir t;
    // Thousands of characters with every ring full: the journals are most of the file, as a
    // long-played account's are.
    std::string characters;
    // Characters are added until their text passes 24 MiB, each with nine rings of 30 slots. The
    // varied numbers keep the slots from all being alike.
    for (int c = 0; characters.size() < (24u << 20); ++c) {
        std::string rings;
        for (std::string_view name : {"quests", "levels", "xp", "deaths", "fights", "loots",
                                      "flights", "steps", "sessions"}) {
            std::vector<sv::Slot> slots;
            for (int i = 0; i < 30; ++i)
                slots.push_back({{{"u", std::to_string(1767000000 + 37 * i)},
                                  {"q", std::to_string((c * 7919 + i * 104729) % 90000)}}});
            rings += sv::ring(name, "30", "30", "7", slots);
        }
        characters += sv::character("Char" + std::to_string(c) + "-Realm", "12", "\"Mage\"", rings);
    }
    sv::write(t.path(), "Busy", sv::file("", characters));
    const auto file_kib = static_cast<long>(fs::file_size(sv::path(t.path(), "Busy")) / 1024);
    // Freed before measuring, so that the test's own copy of the text does not blur the reader's
    // figures.
    characters = {};
    characters.shrink_to_fit();

    // As the journals command meets it: the collection and its one reply.
    const long growth = lantern_testing::child_peak_growth_kib([&] {
        // The demands on the number of journals and on the reply's size make sure the measured run
        // did the full work. A run that found little would use little memory and pass for the
        // wrong reason.
        auto r = journal::list(t.path(), user);
        return r && r->size() > 1000 && journal::to_json(*r).size() > (8u << 20);
    });
    ASSERT_GE(growth, 0) << "the collection failed";
    // Both figures are in KiB. A file of 24 MiB may thus raise the peak by at most 72 MiB,
    // covering the collection and its JSON reply together.
    EXPECT_LE(growth, 3 * file_kib)
        << "peak " << growth / 1024 << " MiB for a file of " << file_kib / 1024 << " MiB";
#endif
}

// With a window, an account counts only if "record.sync" is the boolean true; 1 and "true" do not
// do. "record.journal" may be absent or true, but 0 turns the account off even though Lua itself
// treats 0 as true. The session at 50 seconds ago lies inside the window of 100, so the settings
// alone decide each case.
TEST(JournalCollect, WindowSettingsRules) {
    const auto start = system_clock::now() - std::chrono::seconds(100);
    const std::string played = sv::played_at(now_s() - 50);
    struct Case {
        std::string settings;
        bool yields;
    };
    const std::vector<Case> cases{
        {std::string(sv::sync_on), true},
        {"\t[\"settings\"] = {\n\t\t[\"record.sync\"] = true,\n\t},\n", true},
        {"\t[\"settings\"] = {\n\t\t[\"record.sync\"] = true,\n\t\t[\"record.journal\"] = true,\n"
         "\t},\n",
         true},
        {"\t[\"settings\"] = {\n\t\t[\"record.sync\"] = 1,\n\t},\n", false},
        {"\t[\"settings\"] = {\n\t\t[\"record.sync\"] = \"true\",\n\t},\n", false},
        {"\t[\"settings\"] = {\n\t},\n", false},
        {"", false},
        {"\t[\"settings\"] = {\n\t\t[\"record.sync\"] = true,\n\t\t[\"record\"] = false,\n\t},\n",
         false},
        {"\t[\"settings\"] = {\n\t\t[\"record.sync\"] = true,\n\t\t[\"record.journal\"] = 0,\n"
         "\t},\n",
         false},
    };
    for (const auto& c : cases) {
        TempDir t;
        sv::write(t.path(), "Acc", sv::file(c.settings, sv::character("K", "1", "", played)));
        auto windowed = journal::collect(t.path(), user, start);
        ASSERT_TRUE(windowed) << windowed.error();
        EXPECT_EQ(windowed->journals.size(), c.yields ? 1u : 0u) << c.settings;
        EXPECT_EQ(windowed->account.has_value(), c.yields) << c.settings;
        if (c.yields) {
            // The account is the hash of the folder name alone, without the user id that goes into
            // a character's hash, so it is the same whoever is signed in.
            EXPECT_EQ(*windowed->account, sha256_hex("Acc"));
        }
        // Without a window the settings are not read.
        auto all = journal::list(t.path(), user);
        ASSERT_TRUE(all);
        EXPECT_EQ(all->size(), 1u);
    }
}

// The start is rounded down to its second, so a session at T counts although the window opens at T
// + 0.5 s, while T - 1 does not. The present second is included and the next one is not. Negative
// and fractional times never match.
TEST(JournalCollect, WindowSessionBounds) {
    // The window starts half a second into second T; the present is read inside the call.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::int64_t now = now_s();
        const std::int64_t T = now - 1000;
        const auto start =
            system_clock::time_point(std::chrono::seconds(T)) + std::chrono::milliseconds(500);
        TempDir t;
        std::string chars;
        const std::vector<std::pair<std::string, std::string>> sessions{
            {"AtStart", std::to_string(T)},
            {"BeforeStart", std::to_string(T - 1)},
            {"AtNow", std::to_string(now)},
            {"AfterNow", std::to_string(now + 1)},
            {"Negative", "-1"},
            {"Fraction", std::to_string(T + 1) + ".5"},
        };
        for (const auto& [key, u] : sessions)
            chars +=
                sv::character(key, "", "", sv::ring("sessions", "4", "1", "1", {{{{"u", u}}}}));
        // The newest session is found by the head as recorded, even above max; the events use
        // the clamped head.
        chars += sv::character(
            "HeadAboveMax", "", "",
            "\t\t\t\t\t[\"sessions\"] = {\n\t\t\t\t\t\t[\"max\"] = 2,\n\t\t\t\t\t\t[\"n\"] = 1,\n"
            "\t\t\t\t\t\t[\"head\"] = 7,\n\t\t\t\t\t\t[\"items\"] = {\n"
            "\t\t\t\t\t\t\t[2] = {[\"u\"] = 5},\n\t\t\t\t\t\t\t[7] = {[\"u\"] = " +
                std::to_string(T + 10) + "},\n\t\t\t\t\t\t},\n\t\t\t\t\t},\n");
        chars += sv::character("NoSessions", "", "", sv::ring("quests", "4", "1", "1", {}));
        // Its one slot holds a good time, but the head is used as recorded and there is no slot 0,
        // so the character is left out.
        chars += sv::character("HeadZero", "", "",
                               sv::ring("sessions", "4", "1", "0", {{{{"u", std::to_string(T)}}}}));
        sv::write(t.path(), "Acc", sv::file(sv::sync_on, chars));

        auto r = journal::collect(t.path(), user, start);
        // The collection reads the clock itself. Had the second changed, "AfterNow" would rightly
        // count and the expected list would be wrong, so the attempt is thrown away before
        // anything is checked.
        if (now_s() != now)
            continue; // the present second moved during the call; try again
        ASSERT_TRUE(r) << r.error();
        std::vector<std::string> got;
        for (const auto& j : r->journals)
            got.push_back(j.character);
        EXPECT_EQ(got, (std::vector<std::string>{hash_of("Acc", "AtStart"), hash_of("Acc", "AtNow"),
                                                 hash_of("Acc", "HeadAboveMax")}));
        ASSERT_EQ(r->journals.size(), 3u);
        EXPECT_EQ(qv_core::json::compact(*r->journals[2].value().find("events")),
                  "[{\"category\":\"sessions\",\"u\":5}]");
        return;
    }
    FAIL() << "the clock kept moving across seconds";
}

TEST(JournalCollect, WindowFileTimeAndAccounts) {
    const auto start = system_clock::now() - std::chrono::seconds(100);
    const std::string played = sv::played_at(now_s() - 50);
    const std::string text = sv::file(sv::sync_on, sv::character("K", "5", "", played));
    // A freshly written file whose only session is from 1970: it passes the check of the file time
    // and fails the one on sessions.
    const std::string idle = sv::file(sv::sync_on, sv::character("K", "5", "", sv::played_at(5)));

    {
        // Written before the session (to the nanosecond): not read at all, not even parsed.
        TempDir t;
        // Text that would fail the whole collection if it were parsed, so success shows the file
        // was passed over on its time alone.
        sv::write(t.path(), "Old", "this is not Lua");
        set_mtime(sv::path(t.path(), "Old"), start - std::chrono::nanoseconds(1));
        sv::write(t.path(), "Exact", text);
        // A file time equal to the start still counts; one nanosecond earlier does not.
        set_mtime(sv::path(t.path(), "Exact"), start);
        auto r = journal::collect(t.path(), user, start);
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(r->journals.size(), 1u);
        EXPECT_EQ(*r->account, sha256_hex("Exact"));
    }
    {
        // Two accounts played during the session.
        TempDir t;
        sv::write(t.path(), "One", text);
        sv::write(t.path(), "Two", text);
        // With two accounts in the window there is no telling which one the session belongs to, so
        // this is an error and not a pick.
        EXPECT_EQ(collect_error(t.path(), start), "Multiple active accounts");
    }
    {
        // One of two recent files has no character of the session: the other one counts.
        TempDir t;
        sv::write(t.path(), "One", idle);
        sv::write(t.path(), "Two", text);
        auto r = journal::collect(t.path(), user, start);
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(r->journals.size(), 1u);
        EXPECT_EQ(*r->account, sha256_hex("Two"));
        EXPECT_EQ(r->journals[0].character, hash_of("Two", "K"));
    }
    {
        // Nothing in the window: no account.
        TempDir t;
        sv::write(t.path(), "One", idle);
        auto r = journal::collect(t.path(), user, start);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->journals.empty());
        EXPECT_FALSE(r->account);
    }
}

// A claim is a file named after the account's hash that holds the hash of the owning user's id.
// The first call creates it and returns true. Later calls compare without changing it: true for
// the owner, false for another user.
TEST(JournalClaim, FirstUserOwnsTheAccount) {
    TempDir t;
    const std::string account = sha256_hex("MOSSBURY#1");
    const fs::path file = t / "data" / "journal-accounts" / account;

    auto first = journal::claim(t / "data", account, "alice");
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_TRUE(*first);
    EXPECT_EQ(read_file(file), sha256_hex("alice"));

    auto again = journal::claim(t / "data", account, "alice");
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again);
    auto other = journal::claim(t / "data", account, "bob");
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other);
    EXPECT_EQ(read_file(file), sha256_hex("alice"));
    // Nothing but the claim itself in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()),
              1);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // umask can only be read by setting it, so it is set to 0 and put straight back. With a mask
    // of 022 the file must have mode 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(JournalClaim, ExistingContentIsComparedExactly) {
    TempDir t;
    const fs::path dir = t / "journal-accounts";
    // One newline after the right hash already makes the owner another one. The answer is false,
    // and the file is neither repaired nor replaced.
    write_file(dir / "a", sha256_hex("alice") + "\n");
    write_file(dir / "b", std::string("\xff\xfe", 2));
    fs::create_directories(dir / "c");

    auto trailing = journal::claim(t.path(), "a", "alice");
    ASSERT_TRUE(trailing);
    EXPECT_FALSE(*trailing);
    EXPECT_EQ(read_file(dir / "a"), sha256_hex("alice") + "\n");
    // The result itself is tested here, not the value inside it: content that is not text, and a
    // folder in the file's place, are errors rather than a "no".
    EXPECT_FALSE(journal::claim(t.path(), "b", "alice"));
    EXPECT_FALSE(journal::claim(t.path(), "c", "alice"));

    // A data folder that cannot hold the claims folder.
    write_file(t / "file", "x");
    // The data folder is a plain file, so no folder can be created beneath it, and the failure
    // comes back with a text.
    auto blocked = journal::claim(t / "file", "a", "alice");
    ASSERT_FALSE(blocked);
    EXPECT_FALSE(blocked.error().text().empty());
}

// Eight threads claim one account at once, four for each user. Whoever wins, the file must hold
// one whole hash and all eight answers must agree with it; a claim seen half-written would show up
// as a wrong answer or an error.
TEST(JournalClaim, RacingClaimsAgreeOnOneOwner) {
    TempDir t;
    for (int round = 0; round < 20; ++round) {
        const std::string account = sha256_hex("acc" + std::to_string(round));
        std::vector<std::thread> threads;
        // -1 means no answer yet, 1 owner, 0 not the owner and 2 an error. The vector has its full
        // size before the threads start and each writes only its own element, so no lock is
        // needed.
        std::vector<int> result(8, -1);
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&, i] {
                auto r = journal::claim(t.path(), account, i % 2 ? "alice" : "bob");
                result[static_cast<std::size_t>(i)] = r ? (*r ? 1 : 0) : 2;
            });
        }
        for (auto& th : threads)
            th.join();
        const std::string content = read_file(t / "journal-accounts" / account);
        const bool alice = content == sha256_hex("alice");
        ASSERT_TRUE(alice || content == sha256_hex("bob")) << content;
        // Odd threads claim for "alice" and even ones for "bob". If "alice" owns the file, thread
        // 3 must have got 1 and thread 4 must have got 0.
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(result[static_cast<std::size_t>(i)], (i % 2 == 1) == alice ? 1 : 0);
    }
    // One file per round and nothing else, so the losing threads left no temporary files behind.
    EXPECT_EQ(
        std::distance(fs::directory_iterator(t / "journal-accounts"), fs::directory_iterator()),
        20);
}
