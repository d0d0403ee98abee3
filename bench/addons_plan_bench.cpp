// Planning an up-to-date AddOns tree of 5,000 files / 500 MB, against the floor of hashing the
// same files with sha256sum on all cores (xargs -P). A no-change apply must touch no addon folder.
// The tree is made once under $TMPDIR (or /tmp) and reused by later runs.
#include "sync.hpp"

#include "qv_auction_ingest/signing.hpp"

#include "floor_ratio.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;
using namespace quorvane_launcher;
using qv_release::FileEntry;
using qv_release::ReleaseManifest;
using qv_release::Tier;

namespace {

// The path and contents of each file depend on these three values, but a finished tree on disk is
// not rewritten when they change, so delete it after editing them.
constexpr int addon_count = 10;
constexpr int files_per_addon = 500;
constexpr std::size_t bytes_per_file = 100'000; // 5,000 files, 500 MB

// Builds the manifest in memory on every run, but writes the files only when no finished tree
// exists. Both come from the same bytes, so the hashes also match files left by an earlier run.
struct Tree {
    fs::path addons;
    ReleaseManifest manifest;

    Tree() {
        const char* tmp = std::getenv("TMPDIR");
        addons = fs::path(tmp && *tmp ? tmp : "/tmp") / "lantern-bench-addons";
        manifest.contract = 2;
        manifest.release = "bench";
        std::mt19937_64 rng(42);
        std::string bytes(bytes_per_file, '\0');
        const bool made = fs::exists(addons / ".complete");
        for (int a = 0; a < addon_count; ++a) {
            auto name = fmt::format("Reruzaded_Zone_{:02}", a);
            auto& rel = manifest.addons[name];
            for (int f = 0; f < files_per_addon; ++f) {
                auto path = fmt::format("Data/Part{:02}/Guide_{:03}.lua", f / 50, f);
                // Runs even when the files exist: the hash below needs these bytes, and each
                // file's bytes depend on how many draws came before it.
                for (auto& c : bytes)
                    c = static_cast<char>(rng());
                if (!made) {
                    fs::create_directories((addons / name / path).parent_path());
                    std::ofstream(addons / name / path, std::ios::binary)
                        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
                }
                rel.files[path] =
                    FileEntry{qv_auction_ingest::signing::sha256_hex(bytes), bytes.size()};
            }
        }
        // Written last, so a build that was cut short leaves no marker and the next run writes
        // every file again.
        if (!made)
            std::ofstream(addons / ".complete");
    }
};

// Built on the first call and then shared. The benchmarks call it before their timed loops, so
// building the tree is never measured.
const Tree& tree() {
    static Tree t;
    return t;
}

void BM_PlanInstall(benchmark::State& state) {
    const auto& t = tree();
    for (auto _ : state) {
        auto checked = sync::plan_install(t.manifest, t.addons);
        if (!checked || checked->plan.download_files != 0)
            throw std::runtime_error("not up to date");
        benchmark::DoNotOptimize(checked);
    }
    // Each iteration covers 10 x 500 x 100,000 bytes = 500 MB, so one taking 0.25 s reports 2,000
    // MB/s.
    state.counters["MB/s"] =
        benchmark::Counter(addon_count * files_per_addon * bytes_per_file / 1e6,
                           benchmark::Counter::kIsIterationInvariantRate);
}

// The floor: the same files hashed by sha256sum, spread over every core.
void BM_FloorParallelSha256sum(benchmark::State& state) {
    const auto& t = tree();
    // hardware_concurrency() may return 0, which would divide by zero below.
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // The + 1 keeps a remainder from needing an extra batch: with 3 cores, 5000 / 3 = 1666 would
    // leave 2 files over, while 1667 covers them all.
    auto per_process = addon_count * files_per_addon / cores + 1;
    std::string cmd = fmt::format(
        "cd '{}' && find . -name '*.lua' -print0 | xargs -0 -P{} -n{} sha256sum >/dev/null",
        t.addons.string(), cores, per_process);
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0)
            throw std::runtime_error("sha256sum failed");
    }
    state.counters["MB/s"] =
        benchmark::Counter(addon_count * files_per_addon * bytes_per_file / 1e6,
                           benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ApplyNoChange(benchmark::State& state) {
    const auto& t = tree();
    // Planned once outside the loop, so only apply is timed.
    auto checked = sync::plan_install(t.manifest, t.addons).value();
    const fs::path staging = t.addons / ".reruzaded-staging";
    // Clears any leftover, so a staging folder found after the loop was made by apply.
    fs::remove_all(staging);
    auto stamp = fs::last_write_time(t.addons / "Reruzaded_Zone_00");
    for (auto _ : state) {
        auto r = sync::apply(
            t.addons, checked,
            [](Tier, std::string_view, std::uint64_t) -> std::expected<std::string, std::string> {
                throw std::runtime_error("an up-to-date apply fetched a file");
            },
            [](const Progress&) {});
        if (!r)
            throw std::runtime_error(r.error());
    }
    if (fs::exists(staging) || fs::last_write_time(t.addons / "Reruzaded_Zone_00") != stamp) {
        throw std::runtime_error("a no-change apply touched the AddOns folder");
    }
}

} // namespace

// Real time is needed because the hashing runs in child processes, whose processor time is not
// counted as this one's.
BENCHMARK(BM_FloorParallelSha256sum)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinWarmUpTime(0.5);
BENCHMARK(BM_PlanInstall)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(0.5);
BENCHMARK(BM_ApplyNoChange)->Unit(benchmark::kMicrosecond);
int main(int argc, char** argv) {
    // The warm-up and real-time settings are part of the registered name, so this string must
    // change with them.
    return lantern_bench::run_against_floors(argc, argv, {"BM_FloorParallelSha256sum/min_warmup_time:0.500/real_time"});
}
