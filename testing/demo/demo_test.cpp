// The demo's parts on their own: its signers agree with the demo build's settings, its service
// delivers both channels signed and complete, and its stand-in client leaves a journal that the
// launcher's own reader collects.
#include "demo.hpp"

#include "api.hpp"
#include "journal.hpp"
#include "remote.hpp"
#include "self_update.hpp"
#include "settings.hpp"
#include "updater.hpp"
#include "wow.hpp"

#include "platform/linux/self_install.hpp"
#include "state.hpp"

#include "lantern_testing/command.hpp"
#include "lantern_testing/fake_app.hpp"
#include "lantern_testing/game_folder.hpp"
#include "lantern_testing/memory_secret_store.hpp"
#include "lantern_testing/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace quorvane_launcher;
using namespace std::chrono_literals;
using lantern_testing::TempDir;

TEST(Demo, SignersMatchTheDemoBuildSettings) {
    EXPECT_EQ(lantern_demo::release_signer().public_hex(), LANTERN_DEMO_RELEASE_PUBKEY);
    EXPECT_EQ(lantern_demo::update_signer().pubkey_config(), LANTERN_DEMO_UPDATER_PUBKEY);
    EXPECT_EQ(std::string_view(LANTERN_DEMO_UPDATER_PUBKEY).size(), 152u);
}

// Both channels: a split delivery that verifies with the demo's release key and merges into the
// add-on with its two features and three guides, every file served under its tier and hash; the
// Canary release is another, newer one.
TEST(Demo, ServiceDeliversBothChannelsSignedAndComplete) {
    lantern_demo::DemoService demo({});
    auto& service = demo.service();
    Api api(service.endpoint());
    auto tokens = service.issue_tokens();
    const std::string key = lantern_demo::release_signer().public_hex();
    std::map<std::string, std::string> releases;
    for (const char* channel : {"stable", "beta"}) {
        SCOPED_TRACE(channel);
        auto fetched = api.manifest(channel, tokens.access);
        ASSERT_TRUE(fetched) << fetched.error().text();
        EXPECT_TRUE(fetched->addon_revision && fetched->guides_revision);
        const auto* split = fetched->delivery.split();
        ASSERT_TRUE(split);
        auto merged = sync::delivery(*split, channel, key);
        ASSERT_TRUE(merged) << merged.error();
        std::vector<std::string> names;
        for (const auto& [name, addon] : merged->addons) {
            names.push_back(name);
            for (const auto& [path, entry] : addon.files) {
                auto bytes = api.blob(addon.tier, entry.sha256, entry.bytes, tokens.access);
                ASSERT_TRUE(bytes) << name << "/" << path << ": " << bytes.error().text();
                EXPECT_EQ(bytes->size(), entry.bytes);
            }
        }
        EXPECT_EQ(names, (std::vector<std::string>{
                             "Reruzaded", "Reruzaded_Guides_Duskwood", "Reruzaded_Guides_Elwynn",
                             "Reruzaded_Guides_Westfall", "Reruzaded_Maps", "Reruzaded_Tooltips"}));
        EXPECT_EQ(merged->addons.at("Reruzaded").preserve,
                  std::vector<std::string>{std::string(lantern_demo::preserved_file)});
        releases[channel] = merged->release;
    }
    EXPECT_EQ(releases["stable"], "1.4.0+2026.12.20");
    EXPECT_EQ(releases["beta"], "1.5.0-beta.1+2026.12.27");
}

namespace {

// A release folder as testing/demo/pack-update leaves it, offered by `demo`: `program` packed as
// scripts/package packs a program folder, and signed by the real lantern-sign-update with the
// demo's key for download from `base`.
std::expected<void, std::string> offer(lantern_demo::DemoService& demo, const fs::path& folder,
                                       const std::string& program, const std::string& base) {
    const fs::path archive = folder / lantern_demo::update_archive_name();
    lantern_testing::write_file(archive, lantern_demo::update_archive(program));
    const fs::path key = folder.parent_path() / "demo.key";
    if (!fs::exists(key))
        lantern_testing::write_file(key, lantern_demo::updater_key_file());
    auto [status, out] = lantern_testing::run_command(fmt::format(
        "{} sign --key {} --version {} --url {}/v1/launcher/updates/{} {} 2>&1",
        LANTERN_SIGN_UPDATE_EXE, lantern_testing::quoted(key), lantern_demo::offered_version, base,
        archive.filename().string(), lantern_testing::quoted(archive)));
    if (status != 0)
        return std::unexpected("lantern-sign-update: " + out);
    return demo.offer_update(folder);
}

} // namespace

// The update feed offers the newer launcher that lantern-sign-update signed, and its archive
// passes the updater's signature check with the demo build's key and unpacks to the program
// folder. A record signed for another address of the archive is refused before it is served.
TEST(Demo, UpdateFeedOffersASignedNewerLauncher) {
    TempDir t;
    lantern_demo::DemoService demo({});
    const std::string base = demo.service().base();
    // What the demo feed offers a launcher of `version`.
    auto updater_of = [&](std::string version) {
        auto u = std::make_unique<updater::Updater>(
            updater::Updater::Settings{std::move(version), LANTERN_DEMO_UPDATER_PUBKEY, true,
                                       "linux", demo.service().ca_file()});
        EXPECT_TRUE(u->set_endpoints({base + "/v1/launcher/updates/latest.json?channel=stable"}));
        u->set_version_rule(commands::offer_version);
        return u;
    };
    auto updater_ptr = updater_of("0.2.13");
    auto& updater = *updater_ptr;
    auto none = updater.check();
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none) << "no release folder: nothing offered";

    fs::create_directories(t / "elsewhere");
    auto refused = offer(demo, t / "elsewhere", "the demo launcher", "https://127.0.0.1:1");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("offers https://127.0.0.1:1/v1/launcher/updates/"),
              std::string::npos)
        << refused.error();
    fs::create_directories(t / "release");
    auto offered = offer(demo, t / "release", "the demo launcher", base);
    ASSERT_TRUE(offered) << offered.error();

    auto offer = updater.check();
    ASSERT_TRUE(offer) << offer.error();
    ASSERT_TRUE(*offer);
    EXPECT_EQ((*offer)->version, lantern_demo::offered_version);
    EXPECT_EQ((*offer)->notes, std::nullopt);
    auto archive = updater.download(**offer, [](std::size_t, std::optional<std::uint64_t>) {});
    ASSERT_TRUE(archive) << archive.error();
    TempDir unpacked;
    ASSERT_TRUE(updater::unpack_tar_gz(*archive, unpacked.path()));
    EXPECT_EQ(lantern_testing::read_file(unpacked / "quorvane-launcher"), "the demo launcher");
    EXPECT_TRUE(platform::linux_backend::FolderSelfInstaller::marked(unpacked.path()));

    // Shaped as scripts/package packs a program folder, under the name it gives the archive.
    const fs::path file = unpacked / lantern_demo::update_archive_name();
    lantern_testing::write_file(file, *archive);
    auto [listed, entries] = lantern_testing::run_command(
        "tar -tvzf " + lantern_testing::quoted(file) + " | awk '{print $1, $2, $6}'");
    ASSERT_EQ(listed, 0) << entries;
    EXPECT_EQ(entries, "drwxr-xr-x 0/0 ./\n"
                       "-rw-r--r-- 0/0 ./.lantern-program-folder\n"
                       "-rwxr-xr-x 0/0 ./quorvane-launcher\n");
    EXPECT_TRUE(lantern_demo::update_archive_name().starts_with(
        fmt::format("quorvane-launcher-{}-linux-", lantern_demo::offered_version)));

    // The launcher of the offered version is offered nothing.
    auto current = updater_of(std::string(lantern_demo::offered_version))->check();
    ASSERT_TRUE(current) << current.error();
    EXPECT_FALSE(*current);
}

// "Update & restart" in the demo: the launcher in its installed program folder takes the offered
// update into that folder and asks for the restart; the release the archive was packed from stays
// as it was.
TEST(Demo, TheUpdateReplacesOnlyTheInstalledProgramFolder) {
    TempDir t;
    const fs::path folder = t / "demo-run" / "lib" / "quorvane-launcher";
    lantern_testing::write_file(folder / "quorvane-launcher", "the installed demo launcher");
    lantern_testing::write_file(folder / "left-over.txt", "old");
    lantern_testing::mark_program_folder(folder);

    lantern_demo::DemoService demo({});
    fs::create_directories(t / "release");
    auto released = offer(demo, t / "release", "the newer demo launcher", demo.service().base());
    ASSERT_TRUE(released) << released.error();
    const std::string archive =
        lantern_testing::read_file(t / "release" / lantern_demo::update_archive_name());
    lantern_testing::FakeApp app;
    Launcher launcher(t / "data", Settings{}, platform::system_processes(),
                      Api(demo.service().endpoint()),
                      std::make_shared<lantern_testing::MemorySecretStore>());
    const commands::UpdateServices services{
        std::make_shared<platform::linux_backend::FolderSelfInstaller>(folder, "quorvane-launcher",
                                                                       std::vector<std::string>{}),
        LANTERN_DEMO_UPDATER_PUBKEY, "0.2.13", nullptr};

    auto offered =
        commands::update_launcher(app, launcher, Channel::Stable, std::nullopt, services);
    ASSERT_TRUE(offered) << offered.error();
    EXPECT_EQ(*offered, fmt::format(R"({{"state":"available","version":"{}"}})",
                                    lantern_demo::offered_version));

    auto installed = commands::update_launcher(
        app, launcher, Channel::Stable, std::string(lantern_demo::offered_version), services);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "Restarting Mossbury\u2019s Lantern to finish the update.");
    EXPECT_EQ(lantern_testing::read_file(folder / "quorvane-launcher"), "the newer demo launcher");
    EXPECT_FALSE(fs::exists(folder / "left-over.txt"));
    EXPECT_TRUE(platform::linux_backend::FolderSelfInstaller::marked(folder));
    EXPECT_EQ(lantern_testing::read_file(t / "release" / lantern_demo::update_archive_name()),
              archive);
    std::lock_guard g(app.lock);
    EXPECT_EQ(app.restarts.size(), 1u);
}

// `--install` makes a game folder the launcher accepts and names it in the settings, keeping a
// folder the user chose before; the client, started there as the launcher starts it, runs until
// asked to quit and then leaves the journal of the session that the post-game sync collects.
TEST(Demo, StandInGameLeavesAJournalOfItsSession) {
    TempDir data;
    auto install = [&] {
        return std::system((std::string(LANTERN_DEMO_GAME_EXE) + " --install '" +
                            data.path().string() + "' >/dev/null")
                               .c_str());
    };
    ASSERT_EQ(install(), 0);
    const fs::path root = data / "World of Warcraft" / "_forever_";
    auto found = wow::find(root);
    ASSERT_TRUE(found);
    EXPECT_EQ(Settings::load(data.path()).wow_root, root);

    Settings chosen;
    chosen.wow_root = data / "elsewhere";
    ASSERT_TRUE(chosen.save(data.path()));
    ASSERT_EQ(install(), 0);
    EXPECT_EQ(Settings::load(data.path()).wow_root, data / "elsewhere");

    const auto started = std::chrono::system_clock::now() - 1s;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::chdir(root.c_str()) == 0) {
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::execl(found->executable.c_str(), found->executable.c_str(), nullptr);
        }
        ::_exit(127);
    }
    std::this_thread::sleep_for(300ms);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the client did not stay running";
    ::kill(pid, SIGTERM);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    auto collected = journal::collect(root, "demo-user-1", started);
    ASSERT_TRUE(collected) << collected.error();
    ASSERT_EQ(collected->journals.size(), 1u);
    const auto j = collected->journals[0].value();
    EXPECT_EQ(qv_core::json::compact(*j.find("level")), "12");
    EXPECT_EQ(qv_core::json::compact(*j.find("class")), R"("WARRIOR")");
    EXPECT_TRUE(
        fs::is_regular_file(found->addons_dir / "Reruzaded" / lantern_demo::preserved_file));
}
