// Installing a large release from the test service, with a network's round trip added to every
// request, against the floor of curl fetching exactly the files each step needs from the same
// service in the same run (`curl --parallel --parallel-max 16`):
//
//   fresh     a release of 2,000 files (about 40 MB) into an empty AddOns folder and cache
//   update    the next release, which changes 50 of those files
//   re-check  the same release again over the up-to-date folder: nothing to download; its floor
//             is curl fetching the two requests of a check (account and manifest)
//
//   split     a split delivery of six addons (one large core addon, five small guide addons)
//             installed fresh: the downloads of all six against curl fetching the same files
//
// Each step is the whole `commands::install_remote` a user's sync runs (check, downloads, staged
// install, new plan, history). Printed per step: the median time of the runs, curl's, their ratio
// (ours / curl, lower is better), and the connections the service accepted and the files it
// served for each.
//
// Then the same three steps again while another process writes large files to the same disk at
// about 200 MB/s (a game patch, a browser download), each against its quiet time above: an
// install waits for its own files only, so the busy disk should cost little.
//
// Run: bench_install [runs] [request delay ms] [writer MB/s]   (default 3 runs, 20 ms, 200)
#include "remote.hpp"
#include "state.hpp"

#include "lantern_testing/fake_app.hpp"
#include "lantern_testing/game_folder.hpp"
#include "lantern_testing/memory_secret_store.hpp"
#include "lantern_testing/signed_release.hpp"
#include "lantern_testing/temp_dir.hpp"
#include "lantern_testing/test_service.hpp"
#include "qv_auction_ingest/signing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace quorvane_launcher;
using lantern_testing::AddonContent;
using lantern_testing::Files;
using qv_auction_ingest::signing::sha256_hex;
using qv_release::Tier;
using Clock = std::chrono::steady_clock;

constexpr int files_per_addon = 1000;
constexpr std::size_t file_bytes = 20'000;
constexpr int changed_files = 50;
const char* const addon_names[] = {"Reruzaded", "Reruzaded_Guides_Elwynn"};

// Distinct, incompressible content for each file of each version.
std::string content(int addon, int file, int version) {
    std::string out(file_bytes, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(addon * 100'003 + file * 7 +
                                                                          version * 1'000'000 + 1);
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }
    return out;
}

std::map<std::string, AddonContent> release_files(int version) {
    std::map<std::string, AddonContent> out;
    for (int a = 0; a < 2; ++a) {
        AddonContent addon{a ? Tier::Pro : Tier::Free, {}, {"Saved.lua"}};
        for (int f = 0; f < files_per_addon; ++f) {
            // The update changes the first `changed_files` files of the second addon.
            const int v = (version == 2 && a == 1 && f < changed_files) ? 2 : 1;
            addon.files[fmt::format("Data/Part{:02}/File_{:04}.lua", f / 100, f)] = content(a, f, v);
        }
        out[addon_names[a]] = std::move(addon);
    }
    return out;
}

struct Figures {
    std::vector<double> seconds;
    std::size_t connections = 0;
    std::size_t files = 0;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Bench {
    lantern_testing::TestService service;
    lantern_testing::TempDir temp;
    lantern_testing::Ed25519Key key;
    std::shared_ptr<lantern_testing::MemorySecretStore> store =
        std::make_shared<lantern_testing::MemorySecretStore>();
    lantern_testing::TestService::Issued tokens = service.issue_tokens();
    std::map<int, std::map<std::string, AddonContent>> releases;

    explicit Bench(std::chrono::milliseconds delay) {
        for (int v : {1, 2}) {
            releases[v] = release_files(v);
            lantern_testing::publish_files(service, releases[v]);
        }
        service.set_request_delay(delay);
    }

    void publish(int version) {
        service.set_release("stable",
                            lantern_testing::manifest_json(lantern_testing::signed_by(
                                lantern_testing::make_release("stable", fmt::format("{}.0", version),
                                                              releases[version]),
                                key)),
                            std::nullopt, std::nullopt);
    }

    std::size_t blob_requests() const {
        std::size_t n = 0;
        for (const auto& r : service.requests())
            n += r.path.starts_with("/v1/launcher/blobs/");
        return n;
    }

    // One step of ours: the sync command's install, timed, with what the service saw.
    void ours(Launcher& launcher, const WowInstall& install, Figures& into) {
        lantern_testing::FakeApp app;
        service.clear_log();
        const std::size_t before = service.connections();
        const auto t0 = Clock::now();
        auto done = commands::install_remote(launcher, app, install, std::nullopt, key.public_hex());
        const auto t1 = Clock::now();
        if (!done)
            throw std::runtime_error("install failed: " + done.error());
        into.seconds.push_back(std::chrono::duration<double>(t1 - t0).count());
        into.connections = std::max(into.connections, service.connections() - before);
        into.files = std::max(into.files, blob_requests());
    }

    // The floor: curl fetching `paths` of the service into `out`, 16 at once.
    void curl(const std::vector<std::string>& paths, const fs::path& out, Figures& into) {
        fs::create_directories(out);
        const fs::path config = out / "curl.config";
        {
            std::ofstream c(config);
            for (std::size_t i = 0; i < paths.size(); ++i)
                c << "url = \"" << service.base() << paths[i] << "\"\noutput = \"" << out.string()
                  << "/" << i << "\"\n";
        }
        const std::string cmd = fmt::format(
            "curl --silent --show-error --no-progress-meter --fail --parallel --parallel-max 16 --cacert '{}' "
            "--noproxy '*' -H 'Authorization: Bearer {}' -K '{}'",
            service.ca_file().string(), tokens.access, config.string());
        service.clear_log();
        const std::size_t before = service.connections();
        const auto t0 = Clock::now();
        if (std::system(cmd.c_str()) != 0)
            throw std::runtime_error("curl failed");
        const auto t1 = Clock::now();
        into.seconds.push_back(std::chrono::duration<double>(t1 - t0).count());
        into.connections = std::max(into.connections, service.connections() - before);
        into.files = std::max(into.files, blob_requests());
    }

    std::vector<std::string> blob_paths(int version, int only_changed) const {
        std::vector<std::string> out;
        const auto& base = releases.at(1);
        for (const auto& [name, addon] : releases.at(version)) {
            for (const auto& [path, bytes] : addon.files) {
                if (only_changed && base.at(name).files.at(path) == bytes)
                    continue;
                out.push_back(fmt::format("/v1/launcher/blobs/{}/{}", qv_release::tier_name(addon.tier),
                                          sha256_hex(bytes)));
            }
        }
        return out;
    }
};

// A player's launcher, signed in, for a new game folder below `dir`.
struct Player {
    std::unique_ptr<Launcher> launcher;
    WowInstall install;

    Player(Bench& b, const fs::path& dir) {
        const fs::path root = dir / "game" / "_forever_";
        lantern_testing::make_game_folder(root);
        launcher = std::make_unique<Launcher>(dir / "app", Settings{root, Channel::Stable},
                                              platform::system_processes(),
                                              Api(b.service.endpoint()), b.store);
        if (!launcher->signed_in(Tokens{SecretString(b.tokens.access),
                                        SecretString(b.tokens.refresh),
                                        std::chrono::system_clock::now() + std::chrono::hours(1)}))
            throw std::runtime_error("sign-in failed");
        auto found = wow::find(root);
        if (!found)
            throw std::runtime_error("no game folder");
        install = std::move(*found);
    }
};

// The split delivery: the core release's large addon and the guides release's five small ones.
constexpr int split_core_files = 800;
constexpr int split_guide_files = 40;
const char* const split_guides[] = {"Reruzaded_Guides_Elwynn", "Reruzaded_Guides_Durotar",
                                    "Reruzaded_Guides_Westfall", "Reruzaded_Guides_Barrens",
                                    "Reruzaded_Guides_Duskwood"};

// A fresh install of the split delivery, all six addons' downloads counted, against curl fetching
// the same files. Prints its row in the table's form.
void split_delivery(Bench& b, int runs) {
    std::map<std::string, AddonContent> core, guides;
    AddonContent large{Tier::Free, {}, {"Saved.lua"}};
    for (int f = 0; f < split_core_files; ++f)
        large.files[fmt::format("Data/Part{:02}/File_{:04}.lua", f / 100, f)] = content(10, f, 1);
    core["Reruzaded"] = std::move(large);
    for (int g = 0; g < 5; ++g) {
        AddonContent small{Tier::Pro, {}, {}};
        for (int f = 0; f < split_guide_files; ++f)
            small.files[fmt::format("Steps/Step_{:03}.lua", f)] = content(11 + g, f, 1);
        guides[split_guides[g]] = std::move(small);
    }
    lantern_testing::publish_files(b.service, core);
    lantern_testing::publish_files(b.service, guides);
    b.service.set_release(
        "stable",
        lantern_testing::split_json(
            lantern_testing::signed_by(lantern_testing::make_release("stable", "3.0", core), b.key),
            lantern_testing::signed_by(lantern_testing::make_release("stable", "40", guides),
                                       b.key)),
        std::nullopt, std::nullopt);
    std::vector<std::string> paths;
    for (const auto* release : {&core, &guides})
        for (const auto& [name, addon] : *release)
            for (const auto& [path, bytes] : addon.files)
                paths.push_back(fmt::format("/v1/launcher/blobs/{}/{}",
                                            qv_release::tier_name(addon.tier), sha256_hex(bytes)));

    Figures ours, floor;
    for (int run = 0; run < runs; ++run) {
        const fs::path dir = b.temp / fmt::format("split{}", run);
        Player player(b, dir);
        b.ours(*player.launcher, player.install, ours);
        b.curl(paths, dir / "curl-split", floor);
        fs::remove_all(dir);
    }
    const double a = median(ours.seconds), f = median(floor.seconds);
    std::printf("%-10s %10.3f %10.3f %7.2fx %12zu %12zu %8zu %8zu\n", "split", a, f,
                f > 0 ? a / f : 0.0, ours.connections, floor.connections, ours.files, floor.files);
    std::printf("split = %zu files of %zu bytes in 6 addons (%d + 5 x %d), fresh; target 1.2x at "
                "most\n",
                paths.size(), file_bytes, split_core_files, split_guide_files);
}

struct Steps {
    Figures fresh, update, recheck;
};

// One run of the three steps in a new game folder under `dir`. With `floors`, curl fetches what
// each step needed right after it.
void run_steps(Bench& b, const fs::path& dir, Steps& ours, Steps* floors) {
    Player player(b, dir);
    Launcher& launcher = *player.launcher;
    const WowInstall& install = player.install;

    b.publish(1);
    b.ours(launcher, install, ours.fresh);
    if (floors)
        b.curl(b.blob_paths(1, false), dir / "curl-fresh", floors->fresh);
    b.publish(2);
    b.ours(launcher, install, ours.update);
    if (floors)
        b.curl(b.blob_paths(2, true), dir / "curl-update", floors->update);
    b.ours(launcher, install, ours.recheck);
    if (floors)
        b.curl({"/v1/launcher/me", "/v1/manifests/releases/stable?split=1"}, dir / "curl-check",
               floors->recheck);
    fs::remove_all(dir);
}

// Another program writing large files into `dir` at about `rate` bytes a second, in a child
// process, as a download does: 64 MiB files written in 1 MiB pieces and left to the system's
// write-back, the oldest file deleted once eight exist.
class DiskWriter {
public:
    DiskWriter(const fs::path& dir, double rate) {
        fs::create_directories(dir);
        std::vector<std::string> names;
        for (int i = 0; i < 8; ++i)
            names.push_back((dir / fmt::format("download-{}.part", i)).string());
        std::string piece(1 << 20, '\0');
        std::uint64_t x = 0x2545F4914F6CDD1Dull;
        for (auto& c : piece) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            c = static_cast<char>(x);
        }
        void* shared = ::mmap(nullptr, sizeof(std::atomic<std::uint64_t>), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED)
            throw std::runtime_error("mmap failed");
        written_ = new (shared) std::atomic<std::uint64_t>(0);
        start_ = Clock::now();
        child_ = ::fork();
        if (child_ < 0)
            throw std::runtime_error("fork failed");
        if (child_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            write_forever(names, piece, rate);
        }
    }
    ~DiskWriter() {
        stop();
        ::munmap(written_, sizeof *written_);
    }
    DiskWriter(const DiskWriter&) = delete;
    DiskWriter& operator=(const DiskWriter&) = delete;

    // Stops the writer; the rate it reached, in bytes a second.
    double stop() {
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
            child_ = -1;
            seconds_ = std::chrono::duration<double>(Clock::now() - start_).count();
        }
        return seconds_ > 0 ? static_cast<double>(written_->load()) / seconds_ : 0;
    }

private:
    // Runs in the forked child: system calls only.
    [[noreturn]] void write_forever(const std::vector<std::string>& names, const std::string& piece,
                                    double rate) {
        constexpr std::uint64_t pieces_per_file = 64;
        timespec t0{};
        ::clock_gettime(CLOCK_MONOTONIC, &t0);
        std::uint64_t total = 0;
        for (std::size_t file = 0;; ++file) {
            const char* name = names[file % names.size()].c_str();
            ::unlink(name); // the oldest of the eight
            int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0)
                ::_exit(1);
            for (std::uint64_t i = 0; i < pieces_per_file; ++i) {
                const auto offset = static_cast<off_t>(i * piece.size());
                if (::pwrite(fd, piece.data(), piece.size(), offset) !=
                    static_cast<ssize_t>(piece.size()))
                    ::_exit(1);
                total += piece.size();
                written_->store(total);
                // Hold the rate: sleep until this piece is due.
                const double due = static_cast<double>(total) / rate;
                timespec now{};
                ::clock_gettime(CLOCK_MONOTONIC, &now);
                const double spent = static_cast<double>(now.tv_sec - t0.tv_sec) +
                                     static_cast<double>(now.tv_nsec - t0.tv_nsec) / 1e9;
                if (due > spent) {
                    const double wait = due - spent;
                    timespec pause{
                        static_cast<time_t>(wait),
                        static_cast<long>((wait - static_cast<double>(static_cast<time_t>(wait))) *
                                          1e9)};
                    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
                    }
                }
            }
            ::close(fd);
        }
    }

    pid_t child_ = -1;
    std::atomic<std::uint64_t>* written_ = nullptr;
    Clock::time_point start_;
    double seconds_ = 0;
};

// The three steps again beside a DiskWriter on the disk of the install, each step's median against
// its median in the quiet runs.
void busy_disk_rows(Bench& b, int runs, const Steps& quiet, double mb_per_second) {
    Steps busy;
    double reached = 0;
    {
        DiskWriter writer(b.temp / "writer", mb_per_second * 1e6);
        ::usleep(500'000); // under way before the first step
        for (int run = 0; run < runs; ++run)
            run_steps(b, b.temp / fmt::format("busy{}", run), busy, nullptr);
        reached = writer.stop();
    }
    fs::remove_all(b.temp / "writer");
    std::printf("\nthe same steps beside another process writing large files to the same disk at "
                "%.0f MB/s (reached %.0f MB/s), median of %d\n",
                mb_per_second, reached / 1e6, runs);
    std::printf("%-10s %10s %10s %8s\n", "step", "busy s", "quiet s", "ratio");
    auto row = [](const char* name, const Figures& beside, const Figures& alone) {
        const double a = median(beside.seconds), q = median(alone.seconds);
        std::printf("%-10s %10.3f %10.3f %7.2fx\n", name, a, q, q > 0 ? a / q : 0.0);
    };
    row("fresh", busy.fresh, quiet.fresh);
    row("update", busy.update, quiet.update);
    row("re-check", busy.recheck, quiet.recheck);
    std::printf("ratio = time beside the writer / quiet time (lower is better; target 1.2x at most "
                "for update)\n");
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const auto delay = std::chrono::milliseconds(argc > 2 ? std::atoi(argv[2]) : 20);
    const double writer_mb = argc > 3 ? std::max(1.0, std::atof(argv[3])) : 200.0;
    try {
        Bench b(delay);
        Steps quiet, floors;
        for (int run = 0; run < runs; ++run)
            run_steps(b, b.temp / fmt::format("run{}", run), quiet, &floors);

        std::printf("%d files of %zu bytes in 2 addons, %lld ms added per request, median of %d\n",
                    2 * files_per_addon, file_bytes, static_cast<long long>(delay.count()), runs);
        std::printf("%-10s %10s %10s %8s %12s %12s %8s %8s\n", "step", "ours s", "curl s",
                    "ratio", "ours conns", "curl conns", "files", "curl fl");
        auto row = [](const char* name, const Figures& o, const Figures& c) {
            const double a = median(o.seconds), f = median(c.seconds);
            std::printf("%-10s %10.3f %10.3f %7.2fx %12zu %12zu %8zu %8zu\n", name, a, f,
                        f > 0 ? a / f : 0.0, o.connections, c.connections, o.files, c.files);
        };
        row("fresh", quiet.fresh, floors.fresh);
        row("update", quiet.update, floors.update);
        row("re-check", quiet.recheck, floors.recheck);
        std::printf("ratio = our time / curl's (lower is better; target 1.5x at most for fresh and "
                    "update); conns = most connections the service accepted during the step in a run\n");
        split_delivery(b, runs);

        busy_disk_rows(b, runs, quiet, writer_mb);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_install: %s\n", e.what());
        return 1;
    }
}
