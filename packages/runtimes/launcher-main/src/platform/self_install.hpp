#pragma once
// Self-install of a verified update archive: the platform puts the archive's program in place of
// the running launcher's and starts it. Either the whole new program is in place afterwards or
// the old one is untouched; a half-installed launcher is never left behind.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace quorvane_launcher::platform {

class SelfInstaller {
public:
    virtual ~SelfInstaller() = default;
    // Whether this launcher may be replaced at all: a copy that was not installed as a release
    // (from the build tree, or copied into a folder of other files) is refused with the sentence
    // for the page, before anything is downloaded or written.
    virtual std::expected<void, std::string> ready() const = 0;
    // `archive`: a gzip-compressed tar archive whose signature has been checked.
    virtual std::expected<void, std::string> install(std::string_view archive) = 0;
    // Replaces this process with the installed launcher; returns only when that fails.
    virtual std::expected<void, std::string> restart() = 0;
};

// The running launcher's own installer: on Linux the program folder that holds the running program
// is replaced by the archive's contents and the program in it is executed with the same arguments.
std::shared_ptr<SelfInstaller> system_self_installer();

} // namespace quorvane_launcher::platform
