#pragma once
// A stand-in process table for the game client, which this machine does not have: the launcher's
// own process as the system reports it, plus game clients that a test says are running (their
// executables are real files, so paths resolve as they would). It can be told to fail.
#include "platform/processes.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <new>
#include <optional>
#include <unistd.h>
#include <vector>

namespace lantern_testing {

class ScriptedProcesses : public quorvane_launcher::platform::Processes {
public:
    using ProcessInfo = quorvane_launcher::platform::ProcessInfo;

    std::expected<std::vector<ProcessInfo>, qv_core::IoError> snapshot() const override {
        std::lock_guard g(lock_);
        ++snapshots_;
        if (out_of_memory_)
            throw std::bad_alloc();
        if (failing_)
            return std::unexpected(qv_core::IoError::other("process table unavailable"));
        std::vector<ProcessInfo> out{
            ProcessInfo{own_pid(), static_cast<std::uint32_t>(::getuid()), std::nullopt, 1}};
        out.insert(out.end(), clients_.begin(), clients_.end());
        return out;
    }
    std::uint32_t own_pid() const override { return static_cast<std::uint32_t>(::getpid()); }
    std::expected<std::unique_ptr<quorvane_launcher::platform::Child>, qv_core::IoError>
    spawn(const std::vector<std::string>&, const std::filesystem::path&) const override {
        return std::unexpected(qv_core::IoError::other("no processes are started in this test"));
    }
    std::expected<std::unique_ptr<quorvane_launcher::platform::Child>, qv_core::IoError>
    launch_game(const std::filesystem::path&, const std::filesystem::path&,
                const std::filesystem::path&) const override {
        return std::unexpected(qv_core::IoError::other("no game is started in this test"));
    }

    // A client of `executable`, of the launcher's own user, started at `started`.
    void run(const std::filesystem::path& executable, std::chrono::system_clock::time_point started,
             std::optional<std::uint32_t> uid = static_cast<std::uint32_t>(::getuid())) {
        std::lock_guard g(lock_);
        const auto s = std::chrono::duration_cast<std::chrono::seconds>(started.time_since_epoch());
        clients_.push_back(
            ProcessInfo{next_pid_++, uid, executable, static_cast<std::uint64_t>(s.count())});
    }
    void quit_all() {
        std::lock_guard g(lock_);
        clients_.clear();
    }
    void fail(bool on) {
        std::lock_guard g(lock_);
        failing_ = on;
    }
    // The snapshot throws std::bad_alloc, as a system short of memory would make it.
    void run_out_of_memory(bool on) {
        std::lock_guard g(lock_);
        out_of_memory_ = on;
    }
    int snapshots() const {
        std::lock_guard g(lock_);
        return snapshots_;
    }

private:
    mutable std::mutex lock_;
    std::vector<ProcessInfo> clients_;
    std::uint32_t next_pid_ = 4'000'000;
    bool failing_ = false;
    bool out_of_memory_ = false;
    mutable int snapshots_ = 0;
};

} // namespace lantern_testing
