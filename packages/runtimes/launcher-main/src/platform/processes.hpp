#pragma once
// The process services the launcher needs of the operating system: a snapshot of the process
// table, and starting the game as a child that can be asked without blocking whether it ended.
#include "qv_core/io_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane_launcher::platform {

struct ProcessInfo {
    std::uint32_t pid = 0;
    std::optional<std::uint32_t> uid;                // real user id; none when not reported
    std::optional<std::filesystem::path> executable; // program file as reported; none when unknown
    std::uint64_t start_time = 0;                    // whole seconds since the epoch; 0 = unknown
};

// A process this launcher started. Dropping it neither waits for nor stops the process.
class Child {
public:
    virtual ~Child() = default;
    virtual std::uint32_t pid() const = 0;
    // Whether the process has ended, without waiting; once it has, it is reaped.
    virtual std::expected<bool, qv_core::IoError> exited() = 0;
};

class Processes {
public:
    virtual ~Processes() = default;

    // Every process of the machine. A table that cannot be read is an error of kind Other with
    // the facility's own message; facts of single processes that cannot be read are left unknown.
    virtual std::expected<std::vector<ProcessInfo>, qv_core::IoError> snapshot() const = 0;
    virtual std::uint32_t own_pid() const = 0;

    // Starts argv[0] with exactly `argv` (no shell, no search path) in `working_dir`, with the
    // launcher's environment and standard streams and no other open descriptor. Returns at once.
    virtual std::expected<std::unique_ptr<Child>, qv_core::IoError>
    spawn(const std::vector<std::string>& argv, const std::filesystem::path& working_dir) const = 0;

    // Starts the game client of `bundle` (whose program file is `executable`) in `working_dir`.
    // The child stands for the game's life: it ends when the game has ended.
    virtual std::expected<std::unique_ptr<Child>, qv_core::IoError>
    launch_game(const std::filesystem::path& bundle, const std::filesystem::path& executable,
                const std::filesystem::path& working_dir) const = 0;
};

// This system's process services (defined by the platform backend).
std::shared_ptr<const Processes> system_processes();

} // namespace quorvane_launcher::platform
