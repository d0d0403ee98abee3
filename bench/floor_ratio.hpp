/*
 * Runs the registered benchmarks and relates their times to those of the named floors.
 * run_against_floors gives the names to a reporter, which the library calls with results as they
 * come in. ReportRuns stores seconds per iteration under each full benchmark name, and Finalize
 * compares them at the end, so a floor may run before or after the others.
 */
#pragma once
// Google Benchmark's console output, then each benchmark's time against the floor's of the same
// run (ours / floor, lower is better), for the benchmarks that measure their floor beside them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace lantern_bench {

class FloorRatioReporter : public benchmark::ConsoleReporter {
public:
    explicit FloorRatioReporter(std::vector<std::string> floors) : floors_(std::move(floors)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            // Aggregates such as means are not measurements of their own, and zero iterations
            // would divide by zero.
            if (r.error_occurred || r.run_type != Run::RT_Iteration || r.iterations == 0)
                continue;
            const std::string name = r.benchmark_name();
            seconds_[name] = r.real_accumulated_time / static_cast<double>(r.iterations);
            order_.push_back(name);
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const auto& floor : floors_) {
            auto f = seconds_.find(floor);
            // A floor that was filtered out or failed has no entry and gets no section.
            if (f == seconds_.end() || f->second <= 0)
                continue;
            std::printf("\nagainst %s (%.3f ms):\n", floor.c_str(), f->second * 1e3);
            for (const auto& name : order_) {
                // Other floors are left out too; 300 ms against a 200 ms floor prints 1.50x.
                if (name != floor && !is_floor(name))
                    std::printf("  %-40s %8.2fx\n", name.c_str(), seconds_[name] / f->second);
            }
        }
    }

private:
    bool is_floor(const std::string& name) const {
        for (const auto& f : floors_)
            if (f == name)
                return true;
        return false;
    }
    std::vector<std::string> floors_;
    std::map<std::string, double> seconds_;
    std::vector<std::string> order_;
};

inline int run_against_floors(int argc, char** argv, std::vector<std::string> floors) {
    benchmark::Initialize(&argc, argv);
    // Initialize removes the flags it knows, so whatever remains is unknown and stops the run
    // before anything is measured.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    FloorRatioReporter reporter(std::move(floors));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

} // namespace lantern_bench
