#pragma once
// The Linux self-installer: an installed launcher is one program folder (the folder of the running
// executable). An update archive holds that folder's new contents; it is unpacked into a staging
// sibling and the two folders are exchanged in one step (renameat2 RENAME_EXCHANGE).
#include "platform/self_install.hpp"

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace quorvane_launcher::platform::linux_backend {

class FolderSelfInstaller : public SelfInstaller {
public:
    // `program` is the executable's file name inside `folder`; `argv` the arguments to restart
    // with (argv[0] included).
    FolderSelfInstaller(std::filesystem::path folder, std::string program,
                        std::vector<std::string> argv);

    std::expected<void, std::string> install(std::string_view archive) override;
    std::expected<void, std::string> restart() override;

    // The staging sibling: "{parent}/.{name}.update-staging".
    std::filesystem::path staging() const;

private:
    std::filesystem::path folder_;
    std::string program_;
    std::vector<std::string> argv_;
    std::mutex installing_; // one install at a time: both would use the one staging folder
};

} // namespace quorvane_launcher::platform::linux_backend
