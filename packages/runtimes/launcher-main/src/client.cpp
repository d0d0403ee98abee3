/*
 * Finds when the program at a given path was first started, by taking one process snapshot and
 * narrowing it to entries of the launcher's own user that resolve to the same file. The launcher's
 * own entry supplies the user to match, so it is looked up before the path is resolved and the
 * entries are compared.
 */
#include "client.hpp"

#include "qv_wow_paths/components.hpp"

#include <algorithm>

namespace quorvane_launcher::client {

namespace fs = std::filesystem;
using qv_core::IoError;

std::expected<std::optional<std::chrono::system_clock::time_point>, IoError>
started(const platform::Processes& processes, const fs::path& executable) {
    auto table = processes.snapshot();
    if (!table)
        return std::unexpected(table.error());

    const std::uint32_t own = processes.own_pid();
    auto self = std::find_if(table->begin(), table->end(),
                             [&](const platform::ProcessInfo& p) { return p.pid == own; });
    if (self == table->end() || !self->uid) {
        return std::unexpected(IoError::other("Could not identify launcher user"));
    }
    const std::uint32_t user = *self->uid;

    auto target = qv_wow_paths::canonicalize(executable);
    if (!target)
        return std::unexpected(target.error());
    const auto target_name = qv_wow_paths::last_component(*target);

    std::optional<std::uint64_t> earliest;
    for (const platform::ProcessInfo& p : *table) {
        // Cheapest tests first; only same-user processes of the same file name are resolved.
        if (!p.uid || *p.uid != user)
            continue;
        if (!p.executable)
            continue;
        if (qv_wow_paths::last_component(*p.executable) != target_name)
            continue;
        // An entry whose path cannot be resolved is skipped, so one stale process does not fail
        // the whole query; only the requested path must resolve.
        auto resolved = qv_wow_paths::canonicalize(*p.executable);
        if (!resolved || !qv_wow_paths::same_path(*resolved, *target))
            continue;
        // Zero stands for an unknown start; if counted, it would win the comparison below and
        // report 1970.
        if (p.start_time == 0)
            continue;
        if (!earliest || p.start_time < *earliest)
            earliest = p.start_time;
    }
    if (!earliest)
        return std::nullopt;
    return std::chrono::system_clock::time_point(
        std::chrono::seconds(static_cast<std::int64_t>(*earliest)));
}

} // namespace quorvane_launcher::client
