// The installed launcher: `cmake --install` into a temporary prefix lays out what a Linux desktop
// needs and the installed link starts the program; the release archive of scripts/package unpacks
// into the same program folder; an installed launcher updates itself from an archive signed with
// lantern-sign-update and restarts into the running instance.
#include "config.hpp"
#include "platform/linux/self_install.hpp"
#include "updater.hpp"

#include "lantern_testing/command.hpp"
#include "lantern_testing/desktop_session.hpp"
#include "lantern_testing/temp_dir.hpp"
#include "lantern_testing/test_service.hpp"
#include "lantern_testing/update_feed.hpp"

#include "x11_window.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace quorvane_launcher;
using namespace std::chrono_literals;
using namespace lantern_gui;
using lantern_testing::find_window;
using lantern_testing::owner_pid;
using lantern_testing::Process;
using lantern_testing::quoted;
using lantern_testing::read_file;
using lantern_testing::run_command;
using lantern_testing::shell;
using lantern_testing::TempDir;
using lantern_testing::wait_until;
using lantern_testing::write_file;

namespace {

const std::string app_id(config::identifier);

// Every path below `root` with what it is: "f 755" (file and mode), "d", or "l -> target".
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = e.path().lexically_relative(root).string();
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        if (S_ISLNK(st.st_mode))
            out[rel] = "l -> " + fs::read_symlink(e.path()).string();
        else if (S_ISDIR(st.st_mode))
            out[rel] = "d";
        else
            out[rel] = fmt::format("f {:o}", st.st_mode & 07777);
    }
    return out;
}

// The program's files (not folders) with their contents.
std::map<std::string, std::string> contents(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file())
            out[e.path().lexically_relative(folder).string()] = read_file(e.path());
    return out;
}

// The launcher installed under a fresh prefix the README's way.
struct Installed {
    TempDir t;
    fs::path prefix = t.path() / "prefix";
    fs::path program_folder = prefix / "lib" / config::program_folder;
    fs::path link = prefix / "bin" / "quorvane-launcher";
    std::pair<int, std::string> install =
        run_command("cmake --install " + quoted(LANTERN_BUILD_DIR) + " --prefix " + quoted(prefix) +
                    " --strip");
};

// "Key=Value" lines of a desktop entry's main group.
std::map<std::string, std::string> desktop_keys(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (auto eq = line.find('='); eq != std::string::npos && !line.starts_with('#'))
            out[line.substr(0, eq)] = line.substr(eq + 1);
    return out;
}

// What desktop-file-validate finds in a desktop entry. Debian 12's validator predates version 1.5
// of the format, which brought SingleMainWindow: those two findings are left out.
std::vector<std::string> validator_findings(const fs::path& entry) {
    auto [status, report] = run_command("desktop-file-validate " + quoted(entry));
    std::istringstream lines(report);
    std::vector<std::string> findings;
    for (std::string line; std::getline(lines, line);)
        if (line.find("\"1.5\" for key \"Version\"") == std::string::npos &&
            line.find("key \"SingleMainWindow\"") == std::string::npos)
            findings.push_back(line);
    if (status != 0 && findings.empty() && report.empty())
        findings.push_back(fmt::format("desktop-file-validate ended with {}", status));
    return findings;
}

// The release archive made by scripts/package: its path, after checking what it printed.
fs::path package(const fs::path& out) {
    auto [status, printed] =
        run_command("bash " + quoted(fs::path(LANTERN_SOURCE_DIR) / "scripts/package") + " " +
                    quoted(LANTERN_BUILD_DIR) + " " + quoted(out));
    EXPECT_EQ(status, 0) << printed;
    // "package: {path} ({size} bytes)"
    const auto open = printed.rfind(" (");
    if (!printed.starts_with("package: ") || open == std::string::npos)
        return {};
    const fs::path archive = printed.substr(9, open - 9);
    EXPECT_EQ(printed.substr(open), fmt::format(" ({} bytes)\n", fs::file_size(archive)));
    EXPECT_EQ(archive.parent_path(), out);
    EXPECT_EQ(archive.filename().string(), fmt::format("quorvane-launcher-{}-linux-{}.tar.gz",
                                                       config::version, shell("uname -m")));
    return archive;
}

// What the descriptors from 3 up of process `pid` refer to, with the kernel's numbers left out
// ("socket:[N]", "anon_inode:[eventfd]", "/dev/urandom"), once two readings half a second apart
// agree: a program that has just shown its window may still be connecting to its helpers.
std::multiset<std::string> settled_descriptors(pid_t pid) {
    const std::regex number("[0-9]+");
    auto read = [&] {
        std::multiset<std::string> found;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
            const fs::path target = fs::read_symlink(entry.path(), ec);
            if (ec) // closed meanwhile
                continue;
            if (std::stoi(entry.path().filename().string()) >= 3)
                found.insert(std::regex_replace(target.string(), number, "N"));
        }
        return found;
    };
    auto last = read();
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(500ms);
        auto now = read();
        if (now == last)
            break;
        last = std::move(now);
    }
    return last;
}

// Where the standard streams of process `pid` lead.
std::vector<fs::path> standard_streams(pid_t pid) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (int fd = 0; fd < 3; ++fd)
        out.push_back(fs::read_symlink(fmt::format("/proc/{}/fd/{}", pid, fd), ec));
    return out;
}

} // namespace

TEST(Install, LaysOutTheProgramFolderLinkDesktopEntryAndIcons) {
    Installed in;
    ASSERT_EQ(in.install.first, 0) << in.install.second;

    const std::vector<std::string> sizes = {"16", "24", "32", "48", "64", "128", "256", "512"};
    std::map<std::string, std::string> expected = {
        {"bin", "d"},
        {"bin/quorvane-launcher", "l -> ../lib/quorvane-launcher/quorvane-launcher"},
        {"lib", "d"},
        {"lib/quorvane-launcher", "d"},
        {"lib/quorvane-launcher/quorvane-launcher", "f 755"},
        {"lib/quorvane-launcher/.lantern-program-folder", "f 644"},
        {"share", "d"},
        {"share/applications", "d"},
        {"share/applications/com.mossbury.lantern.desktop", "f 644"},
        {"share/icons", "d"},
        {"share/icons/hicolor", "d"},
        {"share/icons/hicolor/scalable", "d"},
        {"share/icons/hicolor/scalable/apps", "d"},
        {"share/icons/hicolor/scalable/apps/com.mossbury.lantern.svg", "f 644"},
    };
    for (const auto& n : sizes) {
        const std::string dir = "share/icons/hicolor/" + n + "x" + n;
        expected[dir] = "d";
        expected[dir + "/apps"] = "d";
        expected[dir + "/apps/com.mossbury.lantern.png"] = "f 644";
    }
    EXPECT_EQ(tree(in.prefix), expected);
    EXPECT_TRUE(platform::linux_backend::FolderSelfInstaller::marked(in.program_folder));

    // The icons are the sizes their folders say, and the vector one is SVG.
    for (const auto& n : sizes) {
        const fs::path png =
            in.prefix / ("share/icons/hicolor/" + n + "x" + n + "/apps") / (app_id + ".png");
        EXPECT_EQ(shell("identify -format %m:%wx%h " + quoted(png)), "PNG:" + n + "x" + n);
    }
    EXPECT_TRUE(read_file(in.prefix / "share/icons/hicolor/scalable/apps" / (app_id + ".svg"))
                    .starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\""));

    // The desktop entry: valid, and naming the installed program, its icon and its window.
    const fs::path entry = in.prefix / "share/applications" / (app_id + ".desktop");
    EXPECT_EQ(validator_findings(entry), std::vector<std::string>{});
    auto keys = desktop_keys(read_file(entry));
    EXPECT_EQ(keys["Type"], "Application");
    EXPECT_EQ(keys["Name"], std::string(config::product_name));
    EXPECT_EQ(keys["Exec"], "\"" + in.link.string() + "\"");
    EXPECT_EQ(keys["Icon"], app_id);
    EXPECT_EQ(keys["Categories"], "Game;");
    EXPECT_EQ(keys["StartupWMClass"], app_id);
    EXPECT_EQ(keys["SingleMainWindow"], "true");

    // The installed link starts the program; its window's class is the entry's StartupWMClass.
    Process launcher({in.link.string()}, in.t / "err");
    std::string window;
    ASSERT_TRUE(wait_until([&] { return !(window = find_window(true)).empty(); }))
        << launcher.stderr_text();
    EXPECT_EQ(window_class(window), app_id + "/" + app_id);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(launcher.pid()) + "/exe"),
              in.program_folder / "quorvane-launcher");
    request_close(window);
    EXPECT_EQ(launcher.wait(), 0) << launcher.stderr_text();
}

// The entry starts the program by its installed path, quoted as the format wants it whatever
// the prefix holds.
TEST(Install, TheDesktopEntryQuotesTheInstalledPath) {
    struct Case {
        const char* folder;
        const char* exec_folder; // as written in the entry
    } cases[] = {
        {"with space", "with space"},
        {"dollar$sign", "dollar\\\\$sign"}, // escaped for Exec, the backslash for the file
        {"per%cent", "per%%cent"},
    };
    TempDir t;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const fs::path prefix = t.path() / c.folder;
        auto [status, printed] =
            run_command("cmake --install " + quoted(LANTERN_BUILD_DIR) + " --prefix " +
                        quoted(prefix) + " --component desktop");
        ASSERT_EQ(status, 0) << printed;
        const fs::path entry = prefix / "share/applications" / (app_id + ".desktop");
        EXPECT_EQ(desktop_keys(read_file(entry))["Exec"],
                  "\"" + t.path().string() + "/" + c.exec_folder + "/bin/quorvane-launcher\"");
        EXPECT_EQ(validator_findings(entry), std::vector<std::string>{});
    }
}

TEST(Install, TheReleaseArchiveUnpacksIntoTheInstalledProgramFolder) {
    Installed in;
    ASSERT_EQ(in.install.first, 0) << in.install.second;
    const fs::path archive = package(in.t / "release");
    ASSERT_FALSE(archive.empty());

    // Through the self-updater's own unpacking, as an update installs it.
    const fs::path unpacked = in.t / "unpacked";
    fs::create_directories(unpacked);
    auto ok = updater::unpack_tar_gz(read_file(archive), unpacked);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(tree(unpacked), tree(in.program_folder));
    EXPECT_EQ(contents(unpacked), contents(in.program_folder));
    EXPECT_TRUE(platform::linux_backend::FolderSelfInstaller::marked(unpacked));
}

// An installed launcher of an older version (the probe, in the installed program folder) takes
// the update that the test service offers: an archive from scripts/package, signed and described
// by lantern-sign-update. It installs it, quits in order and starts the new program in the same
// process with the same arguments, which then is the running instance that a second launch finds.
// The new program has the descriptors that a fresh start of it has: nothing that the old one
// opened is handed on but the standard streams.
TEST(Install, SelfUpdateRestartsIntoTheRunningInstance) {
    Installed in;
    ASSERT_EQ(in.install.first, 0) << in.install.second;
    const fs::path archive = package(in.t / "release");
    ASSERT_FALSE(archive.empty());
    const std::string new_program = read_file(in.program_folder / "quorvane-launcher");

    // Signed with a key made by the tool, the feed record as the tool writes it.
    lantern_testing::TestService service;
    lantern_testing::UpdateFeed feed(service);
    const fs::path key = in.t / "update.key";
    const std::string tool = quoted(LANTERN_SIGN_UPDATE_EXE);
    auto [made, pubkey] = run_command(tool + " keygen " + quoted(key));
    ASSERT_EQ(made, 0) << pubkey;
    pubkey.erase(pubkey.find_last_not_of('\n') + 1);
    EXPECT_EQ(fs::status(key).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const std::string url = feed.file_url(archive.filename().string());
    auto [signed_ok, record_path] =
        run_command(tool + " sign --key " + quoted(key) + " --version 0.2.14 --url '" + url + "' " +
                    quoted(archive));
    ASSERT_EQ(signed_ok, 0) << record_path;
    EXPECT_EQ(record_path, archive.string() + ".json\n");
    feed.set_file(archive.filename().string(), read_file(archive));
    feed.set_feed(read_file(archive.string() + ".json"));

    // The older launcher in the installed folder, beside a file the update does not bring.
    fs::copy_file(LANTERN_COMMAND_PROBE_EXE, in.program_folder / "quorvane-launcher",
                  fs::copy_options::overwrite_existing);
    write_file(in.program_folder / "old-only.txt", "old");

    ::setenv("LANTERN_PROBE_API", service.base().c_str(), 1);
    ::setenv("LANTERN_PROBE_CA", service.ca_file().c_str(), 1);
    ::setenv("LANTERN_PROBE_PUBKEY", pubkey.c_str(), 1);
    ::setenv("LANTERN_PROBE_COMMAND", "update_launcher", 1);
    ::setenv("LANTERN_PROBE_ARGS", R"({"channel":"stable","install":"0.2.14"})", 1);
    Process launcher({in.link.string(), "from-the-menu"}, in.t / "err");
    for (const char* name : {"LANTERN_PROBE_API", "LANTERN_PROBE_CA", "LANTERN_PROBE_PUBKEY",
                             "LANTERN_PROBE_COMMAND", "LANTERN_PROBE_ARGS"})
        ::unsetenv(name);
    const std::string proc = "/proc/" + std::to_string(launcher.pid());

    // The same process now runs the new program, with the same arguments. The kernel shows the
    // new program's file before its arguments: mid-exec the command line reads empty.
    ASSERT_TRUE(wait_until(
        [&] {
            std::error_code ec;
            return launcher.running() &&
                   fs::read_symlink(proc + "/exe", ec) == in.program_folder / "quorvane-launcher" &&
                   read_file(proc + "/exe") == new_program &&
                   !read_file(proc + "/cmdline").empty();
        },
        30s))
        << launcher.stderr_text();
    std::string cmdline = read_file(proc + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    EXPECT_EQ(cmdline, in.link.string() + " from-the-menu ");
    EXPECT_EQ(service.requests_to("/v1/launcher/updates/" + archive.filename().string()).size(),
              1u);

    // The whole folder was replaced; the previous one is gone.
    EXPECT_FALSE(fs::exists(in.program_folder / "old-only.txt"));
    EXPECT_TRUE(platform::linux_backend::FolderSelfInstaller::marked(in.program_folder));
    EXPECT_EQ(tree(in.prefix / "lib"),
              (std::map<std::string, std::string>{
                  {"quorvane-launcher", "d"},
                  {"quorvane-launcher/quorvane-launcher", "f 755"},
                  {"quorvane-launcher/.lantern-program-folder", "f 644"}}));

    // It is the running instance: it owns the launcher's name, and a second launch reaches it.
    std::string window;
    ASSERT_TRUE(wait_until([&] { return !(window = find_window(true)).empty(); }))
        << launcher.stderr_text();
    EXPECT_TRUE(wait_until([&] { return owner_pid(app_id) == launcher.pid(); }, 10s));
    const auto restarted = settled_descriptors(launcher.pid());
    EXPECT_EQ(standard_streams(launcher.pid()),
              (std::vector<fs::path>{"/dev/null", "/dev/null", in.t / "err"}));
    Process second({in.link.string(), "again"}, in.t / "err2");
    EXPECT_EQ(second.wait(), 0) << second.stderr_text();
    EXPECT_TRUE(launcher.running());
    EXPECT_EQ(shell("xdotool search --onlyvisible --name '^Mossbury.{1,3}s Lantern$' | wc -l"),
              "1");

    request_close(window);
    EXPECT_EQ(launcher.wait(), 0) << launcher.stderr_text();
    // The old program gave the name back itself before the new one started.
    EXPECT_EQ(launcher.stderr_text().find("CRITICAL"), std::string::npos) << launcher.stderr_text();

    // A fresh start of the new program in the same session, at the same point.
    Process fresh({in.link.string(), "from-the-menu"}, in.t / "err3");
    ASSERT_TRUE(wait_until([&] { return !(window = find_window(true)).empty(); }))
        << fresh.stderr_text();
    EXPECT_TRUE(wait_until([&] { return owner_pid(app_id) == fresh.pid(); }, 10s));
    EXPECT_EQ(restarted, settled_descriptors(fresh.pid()));
    request_close(window);
    EXPECT_EQ(fresh.wait(), 0) << fresh.stderr_text();
}
