// Reading a saved-variables file into a tree, against Debian's lua5.4 and luajit loading the
// same bytes in the same run. Each tier is timed in process CPU time as the median of at least
// five runs (ours with Google Benchmark in this process; the references by a small script inside
// the interpreter, with a full collection before each run), and the peak resident memory of each
// reader is taken from a child process of its own (its VmHWM): ours reading the file as the
// journal collection does, ours running the whole collection and its reply on a game folder that
// holds the file, and each interpreter loading it.
//
// Run from a Release build: bench_lua_table [--benchmark_repetitions=N]
// Write the files only: bench_lua_table --write DIR
#include "saved_vars_gen.hpp"

#include "journal.hpp"
#include "lantern_testing/peak_memory.hpp"
#include "qv_core/lua_table.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct Tier {
    std::string name;
    std::size_t bytes;
    std::string (*make)(std::size_t);
};
const std::vector<Tier> kTiers = {{"1MiB", 1u << 20, lantern_bench::saved_vars},
                                  {"2MiB", 2u << 20, lantern_bench::saved_vars},
                                  {"4MiB", 4u << 20, lantern_bench::saved_vars},
                                  {"8MiB", 8u << 20, lantern_bench::saved_vars},
                                  {"60MiB", 60u << 20, lantern_bench::saved_vars},
                                  // Many small tables and strings: the journal of many characters.
                                  {"jrnl60", 60u << 20, lantern_bench::journal_vars}};

// Where a tier's file lives: a game folder of one account, as the collection finds it.
fs::path game_root(const fs::path& dir, const Tier& tier) {
    return dir / tier.name;
}
fs::path file_in(const fs::path& root) {
    return root / "WTF" / "Account" / "A" / "SavedVariables" / "Reruzaded.lua";
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct ChildResult {
    bool ok = false;
    std::string out;
};

// A child's resident set when it began and at its peak.
struct Peak {
    long start_kib = 0;
    long peak_kib = 0;
    long added() const { return peak_kib - start_kib; }
};

// Runs argv with its standard output captured.
ChildResult run_child(const std::vector<std::string>& args) {
    ChildResult r;
    int fds[2];
    if (pipe(fds) != 0)
        return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return r;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        r.out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

constexpr const char* kLuaScript = R"lua(local path, runs = arg[1], tonumber(arg[2])
local f = assert(io.open(path, "rb")); local src = f:read("a"); f:close()
local times = {}
for i = 1, runs do
  collectgarbage("collect")
  local env = {}
  local t0 = os.clock()
  local fn = assert(load(src, "=x", "t", env)); fn()
  times[i] = os.clock() - t0
  fn = nil; env = nil
end
table.sort(times)
print(times[(runs + 1) // 2])
)lua";

constexpr const char* kLuajitScript = R"lua(local path, runs = arg[1], tonumber(arg[2])
local f = assert(io.open(path, "rb")); local src = f:read("*a"); f:close()
local times = {}
for i = 1, runs do
  collectgarbage("collect")
  local env = {}
  local t0 = os.clock()
  local fn = assert(loadstring(src, "=x")); setfenv(fn, env); fn()
  times[i] = os.clock() - t0
  fn = nil; env = nil
end
table.sort(times)
print(times[math.floor((runs + 1) / 2)])
)lua";

// The interpreter's peak on its own: `dofile`, which reads the file as it compiles it, with the
// tree held as the file's globals.
constexpr const char* kPeakScript = R"lua(local function status(field)
  local st = io.open("/proc/self/status"):read("*a")
  return st:match(field .. ":%s*(%d+)")
end
local start = status("VmRSS")
dofile(arg[1])
print(start .. " " .. status("VmHWM"))
)lua";

// The two numbers at the end of a child's output: its start and its peak.
Peak peak_from(const ChildResult& r) {
    std::istringstream in(r.out);
    std::vector<long> numbers;
    for (long x; in >> x;)
        numbers.push_back(x);
    if (!r.ok || numbers.size() < 2)
        return {};
    return {numbers[numbers.size() - 2], numbers.back()};
}

Peak reference_peak(const char* interpreter, const fs::path& script, const fs::path& file) {
    return peak_from(run_child({interpreter, script.string(), file.string()}));
}

struct Reference {
    std::optional<double> median_s;
    Peak rss;
};

Reference run_reference(const char* interpreter, const fs::path& script, const fs::path& file,
                        int runs) {
    Reference ref;
    auto r = run_child({interpreter, script.string(), file.string(), std::to_string(runs)});
    ref.rss = reference_peak(interpreter, script.parent_path() / "peak.lua", file);
    if (!r.ok)
        return ref;
    ref.median_s = std::strtod(r.out.c_str(), nullptr);
    return ref;
}

// Captures the medians that Google Benchmark computes over the repetitions.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> median_s;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.aggregate_name == "median")
                median_s[run.run_name.function_name] = run.GetAdjustedRealTime() / 1e3;
        ConsoleReporter::ReportRuns(runs);
    }
};

// Process CPU time, the clock that os.clock() reads in the interpreters: on a busy machine wall
// time would also count the time spent waiting for a core.
double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void parse_benchmark(benchmark::State& state, const std::string* bytes) {
    for (auto _ : state) {
        const double t0 = cpu_seconds();
        auto names = qv_core::lua_table::parse_assignments(*bytes, "Reruzaded.lua");
        const double t1 = cpu_seconds();
        if (!names) {
            state.SkipWithError(names.error().message.c_str());
            return;
        }
        state.SetIterationTime(t1 - t0);
        benchmark::DoNotOptimize(names);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes->size()));
}

// Child mode: read the file as the collection does (the reader takes the bytes over) and hold
// its tree, then exit; the parent reads the peak RSS.
int peak_mode(const char* path) {
    const long start = lantern_testing::status_kib("VmRSS:");
    auto names = qv_core::lua_table::consume_assignments(read_file(path), "Reruzaded.lua");
    if (!names) {
        std::fprintf(stderr, "%s\n", names.error().message.c_str());
        return 1;
    }
    std::printf("%zu %ld %ld\n", names->size(), start, lantern_testing::status_kib("VmHWM:"));
    return 0;
}

// Child mode: the journals command on a game folder: the collection and its one reply.
int journals_mode(const char* root) {
    const long start = lantern_testing::status_kib("VmRSS:");
    auto journals = quorvane_launcher::journal::list(root, "bench-user");
    if (!journals) {
        std::fprintf(stderr, "%s\n", journals.error().c_str());
        return 1;
    }
    const std::string reply = quorvane_launcher::journal::to_json(*journals);
    std::printf("%zu %ld %ld\n", reply.size(), start, lantern_testing::status_kib("VmHWM:"));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--peak") == 0)
        return peak_mode(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "--journals") == 0)
        return journals_mode(argv[2]);

    const fs::path dir = fs::temp_directory_path() / fmt::format("lantern-lua-bench-{}", getpid());
    if (argc == 3 && std::strcmp(argv[1], "--write") == 0) {
        fs::create_directories(argv[2]);
        for (const auto& tier : kTiers)
            write_file(fs::path(argv[2]) / (tier.name + ".lua"), tier.make(tier.bytes));
        return 0;
    }

    int repetitions = 5;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--benchmark_repetitions=", 24) == 0)
            repetitions = std::max(5, std::atoi(argv[i] + 24));
    std::vector<std::string> args(argv, argv + argc);
    args.push_back(fmt::format("--benchmark_repetitions={}", repetitions));
    std::vector<char*> bargv;
    for (auto& a : args)
        bargv.push_back(a.data());
    int bargc = static_cast<int>(bargv.size());

    fs::create_directories(dir);
    write_file(dir / "lua54.lua", kLuaScript);
    write_file(dir / "luajit.lua", kLuajitScript);
    write_file(dir / "peak.lua", kPeakScript);
    std::vector<std::string> files;
    files.reserve(kTiers.size());
    for (const auto& tier : kTiers) {
        files.push_back(tier.make(tier.bytes));
        const fs::path file = file_in(game_root(dir, tier));
        fs::create_directories(file.parent_path());
        write_file(file, files.back());
        benchmark::RegisterBenchmark(("parse/" + tier.name).c_str(), parse_benchmark, &files.back())
            ->UseManualTime()
            ->Iterations(1)
            ->Repetitions(repetitions)
            ->ReportAggregatesOnly(true)
            ->Unit(benchmark::kMillisecond);
    }

    benchmark::Initialize(&bargc, bargv.data());
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    fmt::print("\n{:>6} {:>9} {:>9} {:>9} {:>7} {:>9} {:>7} {:>10} {:>10} {:>10} {:>10} {:>9}\n",
               "tier", "MiB", "ours ms", "lua5.4", "ratio", "luajit", "ratio", "ours RSS",
               "jrnl RSS", "lua RSS", "jit RSS", "RSS ratio");
    for (std::size_t i = 0; i < kTiers.size(); ++i) {
        const auto& tier = kTiers[i];
        const fs::path file = file_in(game_root(dir, tier));
        const auto it = reporter.median_s.find("parse/" + tier.name);
        if (it == reporter.median_s.end())
            continue; // filtered out
        const double ours = it->second;
        const Peak ours_rss = peak_from(run_child({argv[0], "--peak", file.string()}));
        const Peak journals_rss =
            peak_from(run_child({argv[0], "--journals", game_root(dir, tier).string()}));
        const auto lua = run_reference("lua5.4", dir / "lua54.lua", file, repetitions);
        const auto jit = run_reference("luajit", dir / "luajit.lua", file, repetitions);
        auto ms = [](std::optional<double> s) {
            return s ? fmt::format("{:.1f}", *s * 1e3) : std::string("n/a");
        };
        auto ratio = [&](std::optional<double> s) {
            return s ? fmt::format("{:.2f}x", *s / ours) : std::string("n/a");
        };
        auto rss = [](long kib) {
            return kib > 0 ? fmt::format("{:.1f}M", static_cast<double>(kib) / 1024)
                           : std::string("n/a");
        };
        const std::string rss_ratio =
            journals_rss.added() > 0 && lua.rss.added() > 0
                ? fmt::format("{:.2f}x", static_cast<double>(journals_rss.added()) /
                                             static_cast<double>(lua.rss.added()))
                : std::string("n/a");
        fmt::print(
            "{:>6} {:>9.2f} {:>9.1f} {:>9} {:>7} {:>9} {:>7} {:>10} {:>10} {:>10} {:>10} {:>9}\n",
            tier.name, static_cast<double>(files[i].size()) / (1 << 20), ours * 1e3,
            ms(lua.median_s), ratio(lua.median_s), ms(jit.median_s), ratio(jit.median_s),
            rss(ours_rss.peak_kib), rss(journals_rss.peak_kib), rss(lua.rss.peak_kib),
            rss(jit.rss.peak_kib), rss_ratio);
    }
    fmt::print("ratio = reference time / our time (higher is better for us); RSS = peak resident "
               "set of a process of its own: ours reading the file (ours), ours collecting the "
               "journals and making their reply (jrnl), each interpreter running dofile on it; "
               "RSS ratio = what the file adds to jrnl / what it adds to lua5.4, each above the "
               "process's own start (at most 1 is the aim)\n");
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
