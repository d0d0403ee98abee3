// Reading, verifying and planning a large signed release, against the floor of hashing its bytes
// once with OpenSSL. Run: bench_release_manifest --benchmark_counters_tabular=true
#include "lantern_testing/ed25519.hpp"
#include "qv_auction_ingest/signing.hpp"
#include "qv_release/manifest.hpp"
#include "qv_release/plan.hpp"

#include "floor_ratio.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <stdexcept>

using namespace qv_release;

namespace {

// Twenty addons of a thousand files each put 20,000 file entries in the manifest, so per-file work
// dominates the timings rather than the handful of header fields.
constexpr int addons = 20;
constexpr int files_per_addon = 1000;

// Holds a signed manifest as JSON text beside the matching installed state, both filled by one
// loop so that they agree on each path and hash.
struct Fixture {
    lantern_testing::Ed25519Key key;
    std::string text;
    Installed installed;

    Fixture() {
        ReleaseManifest m;
        m.contract = 2;
        m.channel = "stable";
        m.release = "2026.12.1";
        m.generated_at = 1767000000;
        m.interface = 11507;
        for (int a = 0; a < addons; ++a) {
            auto name = fmt::format("Reruzaded_Zone_{:02}", a);
            auto& rel = m.addons[name];
            rel.tier = a % 2 ? Tier::Pro : Tier::Free;
            rel.preserve = {"Saved.lua"};
            auto& inst = installed[name];
            for (int f = 0; f < files_per_addon; ++f) {
                // Integer division puts 50 files in a folder: f = 49 lands in Part000, f = 50 in
                // Part001 and f = 999 in Part019.
                auto path = fmt::format("Data/Part{:03}/Guide_{:04}.lua", f / 50, f);
                // The addon name goes into the hash because the same paths recur in each addon;
                // hashing the path alone would repeat 1,000 hashes twenty times.
                auto hash = qv_auction_ingest::signing::sha256_hex(path + name);
                rel.files[path] = FileEntry{hash, static_cast<std::uint64_t>(1000 + f)};
                // Recording the manifest's own hash as installed is what makes the plan empty.
                // BM_ReadVerifyPlan throws if a single file would need downloading.
                inst[path] = hash;
            }
        }
        // Signing waits until the release is complete, since the signed bytes are derived from its
        // fields. The signature must then be set before to_json, or the text would fail
        // verification.
        m.signature_hex = key.sign_hex(manifest::signing_bytes(m).value());
        text = manifest::to_json(m).value();
    }
};

// The fixture is built once, on the first call, and shared read-only. Each benchmark calls this
// before its timed loop, so the setup cost stays out of the results.
const Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_ReadVerifyPlan(benchmark::State& state) {
    const auto& f = fixture();
    const auto key = f.key.public_hex();
    for (auto _ : state) {
        auto m = manifest::parse(f.text);
        // A refused manifest ends the run with an exception, so that an early failure can't be
        // timed as a fast success.
        if (!m || !manifest::verify(*m, key))
            throw std::runtime_error("manifest refused");
        auto p = plan::plan(*m, f.installed);
        if (!p || p->download_files != 0)
            throw std::runtime_error("plan is not up to date");
        benchmark::DoNotOptimize(p);
    }
    // The rate multiplies 1 by the iteration count and divides by the elapsed time: at 5 ms an
    // iteration it shows 200 manifests a second.
    state.counters["manifests/s"] =
        benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["MB"] = static_cast<double>(f.text.size()) / 1e6;
}

void BM_ReadVerify(benchmark::State& state) {
    const auto& f = fixture();
    const auto key = f.key.public_hex();
    for (auto _ : state) {
        auto m = manifest::parse(f.text);
        if (!m || !manifest::verify(*m, key))
            throw std::runtime_error("manifest refused");
        benchmark::DoNotOptimize(m);
    }
    state.counters["manifests/s"] =
        benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ParseOnly(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        auto v = qv_core::json::parse(f.text);
        benchmark::DoNotOptimize(v);
    }
}
void BM_ManifestParseOnly(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        auto m = manifest::parse(f.text);
        benchmark::DoNotOptimize(m);
    }
}
// The JSON tree is parsed before the loop, which leaves only the conversion from tree to
// ReleaseManifest in the timing.
void BM_ReadOnly(benchmark::State& state) {
    const auto& f = fixture();
    auto v = qv_core::json::parse(f.text).value();
    for (auto _ : state) {
        auto m = qv_core::json::read<ReleaseManifest>(v);
        benchmark::DoNotOptimize(m);
    }
}
void BM_VerifyOnly(benchmark::State& state) {
    const auto& f = fixture();
    auto m = manifest::parse(f.text).value();
    auto key = f.key.public_hex();
    for (auto _ : state) {
        auto r = manifest::verify(m, key);
        benchmark::DoNotOptimize(r);
    }
}
void BM_SigningBytesOnly(benchmark::State& state) {
    const auto& f = fixture();
    auto m = manifest::parse(f.text).value();
    for (auto _ : state) {
        auto r = manifest::signing_bytes(m);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManifestParseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SigningBytesOnly)->Unit(benchmark::kMillisecond);

// The floor: one pass of a hash over the manifest's bytes.
void hash_floor(benchmark::State& state, const EVP_MD* md) {
    const auto& f = fixture();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    for (auto _ : state) {
        // EVP_Digest does the whole hash in one call. The buffer has OpenSSL's maximum digest
        // size, so it fits whichever algorithm the caller passes.
        EVP_Digest(f.text.data(), f.text.size(), out, &len, md, nullptr);
        benchmark::DoNotOptimize(out);
    }
    state.counters["manifests/s"] =
        benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_FloorSha256(benchmark::State& state) {
    hash_floor(state, EVP_sha256());
}
void BM_FloorSha512(benchmark::State& state) {
    hash_floor(state, EVP_sha512());
}

} // namespace

BENCHMARK(BM_FloorSha256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorSha512)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadVerify)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadVerifyPlan)->Unit(benchmark::kMillisecond);
int main(int argc, char** argv) {
    // The floor is looked up by name, so this string has to stay in step with the benchmark
    // registered above.
    return lantern_bench::run_against_floors(argc, argv, {"BM_FloorSha256"});
}
