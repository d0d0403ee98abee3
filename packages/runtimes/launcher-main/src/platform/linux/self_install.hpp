#pragma once
// The Linux self-installer: an installed launcher is one program folder (the folder of the running
// executable, named for the launcher and carrying its marker). An update archive holds that
// folder's new contents, marker included; it is unpacked into a staging sibling and the two
// folders are exchanged in one step (renameat2 RENAME_EXCHANGE). A folder at the staging name is
// removed only when it is the updater's own: one it is unpacking (the staging marker) or a program
// folder (the one an update swapped out); anything else stays as it is and the update is refused.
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

    std::expected<void, std::string> ready() const override;
    std::expected<void, std::string> install(std::string_view archive) override;
    std::expected<void, std::string> restart() override;

    // The staging sibling: "{parent}/.{name}.update-staging".
    std::filesystem::path staging() const;

    // Whether `folder` holds the marker: a regular file (not a link) whose first line is the
    // application identifier.
    static bool marked(const std::filesystem::path& folder);

    // The file that marks a staging folder while an update is unpacked into it (written like the
    // program marker, removed before the folders are exchanged).
    static constexpr std::string_view staging_marker = ".lantern-update-staging";

    // The points of an install after which another program may still change the folders; a
    // subclass can act there (tests replace the program folder).
    enum class Step { Unpacked, Exchanging };

protected:
    virtual void reached(Step) {}

private:
    std::filesystem::path folder_;
    std::string program_;
    std::vector<std::string> argv_;
    std::mutex installing_; // one install at a time: both would use the one staging folder
};

} // namespace quorvane_launcher::platform::linux_backend
