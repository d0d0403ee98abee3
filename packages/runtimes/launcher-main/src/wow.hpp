#pragma once
// The game folder: recognising a WoW Forever "_forever_" folder, finding one when none was
// chosen, and starting its client.
#include "platform/processes.hpp"
#include "qv_core/io_error.hpp"
#include "qv_core/json.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane_launcher {

// A validated game folder; built only by wow::find. Paths are as derived from the examined
// path, not resolved through links.
struct WowInstall {
    std::string branch;               // always "forever"
    std::filesystem::path root;       // the "_forever_" folder
    std::filesystem::path addons_dir; // root/Interface/AddOns
    std::filesystem::path executable; // root/World of Warcraft.app/Contents/MacOS/World of Warcraft

    // Branches byte for byte, paths component by component.
    friend bool operator==(const WowInstall& a, const WowInstall& b);
};

// {"branch":…,"root":…,"addonsDir":…,"executable":…}. A path that is not UTF-8 fails with
// "path contains invalid UTF-8 characters" and nothing is written.
std::expected<void, qv_core::IoError> write_json(qv_core::json::Writer& w, const WowInstall& i);
// As above; none is written as null.
std::expected<void, qv_core::IoError> write_json(qv_core::json::Writer& w,
                                                 const std::optional<WowInstall>& i);

namespace wow {

inline constexpr std::string_view bundle_name = "World of Warcraft.app";
inline constexpr std::string_view forever_name = "_forever_";
inline constexpr std::string_view flavor_file_name = ".flavor.info";
inline constexpr std::size_t flavor_size_limit = 4096;

// The game folder at `path`: the "_forever_" folder itself, the folder holding it, or the
// "World of Warcraft.app" bundle inside it. None for anything else, including every error.
std::optional<WowInstall> find(const std::filesystem::path& path);

// Whether the text of ".flavor.info" names the Forever flavour.
bool forever(std::string_view text);

// The configured folder when it is valid; otherwise the first valid folder of `roots()`, which
// is called only then.
std::optional<WowInstall> detect(const std::optional<std::filesystem::path>& configured,
                                 const std::function<std::vector<std::filesystem::path>()>& roots);
std::optional<WowInstall> detect(const std::optional<std::filesystem::path>& configured);

// Starts the game of `install` with its root as working directory and returns at once with the
// child that stands for the game's life. The folder reaches the system only as argv and working
// directory, never through a shell.
std::expected<std::unique_ptr<platform::Child>, qv_core::IoError>
launch(const platform::Processes& processes, const WowInstall& install);

} // namespace wow
} // namespace quorvane_launcher
