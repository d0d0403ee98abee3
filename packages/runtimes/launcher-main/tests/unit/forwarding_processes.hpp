#pragma once
// The system's process services, for tests that stand in for one of them and keep the rest real.
#include "platform/processes.hpp"

namespace quorvane_launcher::test_support {

class ForwardingProcesses : public platform::Processes {
public:
    std::expected<std::vector<platform::ProcessInfo>, qv_core::IoError> snapshot() const override {
        return real->snapshot();
    }
    std::uint32_t own_pid() const override { return real->own_pid(); }
    std::expected<std::unique_ptr<platform::Child>, qv_core::IoError>
    spawn(const std::vector<std::string>& argv, const std::filesystem::path& wd) const override {
        return real->spawn(argv, wd);
    }
    std::expected<std::unique_ptr<platform::Child>, qv_core::IoError>
    launch_game(const std::filesystem::path& bundle, const std::filesystem::path& executable,
                const std::filesystem::path& wd) const override {
        return real->launch_game(bundle, executable, wd);
    }

protected:
    std::shared_ptr<const platform::Processes> real = platform::system_processes();
};

} // namespace quorvane_launcher::test_support
