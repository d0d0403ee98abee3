#pragma once
// Paths compared the way the launcher compares them: component by component. Repeated and
// trailing separators and "." between other components make no difference; letter case and
// every other byte do. std::filesystem's ==, filename() and parent_path() treat a trailing "/"
// as an empty last component, which is why every comparison of paths goes through these.
#include "qv_core/io_error.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv_wow_paths {

// The components of a POSIX path: "/" for a root, then each name. Empty names and "." are
// dropped, except a "." that begins a relative path.
std::vector<std::string_view> path_components(std::string_view path);

// Equal component by component.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The last component when it is a name; none for an empty path, a root, or a path whose last
// component is "." or "..".
std::optional<std::string> last_component(const std::filesystem::path& p);

// The path without its last component, spelled as the given text up to the component before it;
// none for an empty path and a root. The parent of a single relative name is the empty path.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& p);

// Resolves every link, "." and ".." through the file system (realpath); fails when a component
// does not exist. The error names the path.
std::expected<std::filesystem::path, qv_core::IoError> canonicalize(const std::filesystem::path& p);

} // namespace qv_wow_paths
