#pragma once
// Whether the game client of an install runs, and since when, whoever started it.
#include "platform/processes.hpp"
#include "qv_core/io_error.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>

namespace quorvane_launcher::client {

// The earliest known start (whole seconds) among the processes of the launcher's own real user
// that run `executable`: same file name, same resolved path. None when no such process with a
// known start time runs. Fails when the process table cannot be read, when the launcher's own
// process or its user is not in it ("Could not identify launcher user"), and with the error of
// resolving `executable` (a removed game is an error, not "not running").
std::expected<std::optional<std::chrono::system_clock::time_point>, qv_core::IoError>
started(const platform::Processes& processes, const std::filesystem::path& executable);

} // namespace quorvane_launcher::client
