/*
 * Recognises one game install on disk, serialises it to JSON and starts its program. A path goes
 * through find, which derives the install folder from it, tests the expected files with stat,
 * rejects links below the root and finally parses the flavor file. detect applies find to a
 * configured path and then to a list of roots, and launch takes the resulting WowInstall. Nothing
 * is cached between calls, so every result reflects the disk at that moment.
 */
#include "wow.hpp"

#include "qv_wow_paths/components.hpp"
#include "qv_wow_paths/paths.hpp"
#include "settings.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane_launcher {

namespace fs = std::filesystem;
namespace json = qv_core::json;
using qv_core::IoError;
using qv_wow_paths::canonicalize;
using qv_wow_paths::same_path;

// The branch must match byte for byte, while the paths go through same_path instead of the path
// type's own comparison.
bool operator==(const WowInstall& a, const WowInstall& b) {
    return a.branch == b.branch && same_path(a.root, b.root) &&
           same_path(a.addons_dir, b.addons_dir) && same_path(a.executable, b.executable);
}

std::expected<void, IoError> write_json(json::Writer& w, const WowInstall& i) {
    // All three paths are checked before the object is begun, so a failure here leaves the writer
    // untouched rather than holding half an object.
    for (const fs::path* p : {&i.root, &i.addons_dir, &i.executable}) {
        if (!json::valid_utf8(p->native())) {
            return std::unexpected(IoError::other(std::string(invalid_utf8_path_message)));
        }
    }
    w.begin_object();
    w.key("branch").string(i.branch);
    w.key("root").string(i.root.native());
    w.key("addonsDir").string(i.addons_dir.native());
    w.key("executable").string(i.executable.native());
    w.end_object();
    return {};
}

std::expected<void, IoError> write_json(json::Writer& w, const std::optional<WowInstall>& i) {
    if (!i) {
        w.null();
        return {};
    }
    return write_json(w, *i);
}

namespace wow {

namespace {

// These stay relative: joining a path that began with a slash would replace the root instead of
// extending it.
constexpr std::string_view addons_rel = "Interface/AddOns";
constexpr std::string_view executable_rel =
    "World of Warcraft.app/Contents/MacOS/World of Warcraft";
constexpr std::string_view info_plist_rel = "World of Warcraft.app/Contents/Info.plist";

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only A to Z are folded, whatever the locale; other bytes, including those of multi-byte
        // characters, must be identical.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// stat(2) following links; none on any error.
std::optional<struct stat> stat_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0)
        return std::nullopt;
    return st;
}

bool is_file(const std::optional<struct stat>& st) {
    // A failed stat arrives as an empty optional and counts as "not a file", so callers can pass
    // stat_of's result straight in.
    return st && S_ISREG(st->st_mode);
}
bool is_folder(const std::optional<struct stat>& st) {
    return st && S_ISDIR(st->st_mode);
}

// The entry resolves to the same place as the canonical root joined with its relative part, so
// neither it nor a folder between the root and it is a link.
bool stays_inside(const fs::path& entry, const fs::path& canonical_root, std::string_view rel) {
    // If Interface were a link to /x, Interface/AddOns would resolve to /x/AddOns and differ from
    // the joined path. Links above the root do no harm, because canonical_root has them resolved
    // already.
    auto resolved = canonicalize(entry);
    return resolved && same_path(*resolved, canonical_root / rel);
}

// At most `limit` bytes of a regular file; none when it holds more or cannot be read.
std::optional<std::string> read_bounded(const fs::path& p, std::size_t limit) {
    auto text = qv_wow_paths::read_file_bounded(p, limit);
    if (!text)
        return std::nullopt;
    return std::move(*text);
}

// One code point of valid UTF-8 at the start / before the end of `s`, and its length.
std::pair<char32_t, std::size_t> first_code_point(std::string_view s) {
    // The text must be non-empty and valid UTF-8, since the continuation bytes are read without a
    // length check. Example: E2 80 83 gives 0x2000 | 0 | 3 = U+2003, length 3.
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c < 0x80)
        return {c, 1};
    if (c < 0xE0)
        return {((c & 0x1Fu) << 6) | (b(1) & 0x3Fu), 2};
    if (c < 0xF0)
        return {((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu), 3};
    return {((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu),
            4};
}

std::pair<char32_t, std::size_t> last_code_point(std::string_view s) {
    // An empty view would wrap this index, so callers test for that first. The loop then steps
    // back over bytes of the form 10xxxxxx to the lead byte.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0u) == 0x80u)
        --start;
    return {first_code_point(s.substr(start)).first, s.size() - start};
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The result is a view into the caller's text. A line of white space alone is used up by the first
// loop, so the second never runs.
std::string_view trim(std::string_view s) {
    while (!s.empty()) {
        auto [c, n] = first_code_point(s);
        if (!is_white_space(c))
            break;
        s.remove_prefix(n);
    }
    while (!s.empty()) {
        auto [c, n] = last_code_point(s);
        if (!is_white_space(c))
            break;
        s.remove_suffix(n);
    }
    return s;
}

} // namespace

bool forever(std::string_view text) {
    // trim decodes without bounds checks, so invalid UTF-8 has to be turned away before any line
    // is cut.
    if (!json::valid_utf8(text))
        return false;
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    // The byte order mark is not in is_white_space, so trim would leave it and the first line
    // would not match.
    while (text.starts_with(bom))
        text.remove_prefix(bom.size());
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        if (eol != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(trim(line));
        // The last line may lack a newline, and a closing newline adds no extra line: "a\nb\n" and
        // "a\nb" both give two.
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    }
    if (lines.size() < 2)
        return false;
    if (lines[0] != "Product Flavor!STRING:0" || lines[1] != "wowf")
        return false;
    // Only blank lines may follow the two fixed ones.
    for (std::size_t i = 2; i < lines.size(); ++i) {
        if (!lines[i].empty())
            return false;
    }
    return true;
}

std::optional<WowInstall> find(const fs::path& path) {
    using qv_wow_paths::last_component;
    if (!path.is_absolute())
        return std::nullopt;
    auto last = last_component(path);
    if (!last)
        return std::nullopt;
    fs::path folder = path;
    // The path may name the app bundle, the folder holding it or that folder's parent. For a
    // bundle, the name test below has to see the enclosing folder, hence the second
    // last_component.
    if (ascii_iequals(*last, bundle_name)) {
        auto parent = qv_wow_paths::parent_of(path);
        if (!parent)
            return std::nullopt;
        folder = std::move(*parent);
        last = last_component(folder);
        if (!last)
            return std::nullopt;
    }
    WowInstall install;
    install.branch = "forever";
    // A folder already called forever_name is the root itself; any other gets forever_name
    // appended.
    install.root = ascii_iequals(*last, forever_name) ? folder : folder / forever_name;
    install.addons_dir = install.root / addons_rel;
    install.executable = install.root / executable_rel;
    const fs::path flavor = install.root / flavor_file_name;

    // Cheap tests first: this runs every two seconds while no game is open.
    if (!is_file(stat_of(install.executable)))
        return std::nullopt;
    if (!is_folder(stat_of(install.addons_dir)))
        return std::nullopt;
    auto flavor_stat = stat_of(flavor);
    if (!is_file(flavor_stat))
        return std::nullopt;
    // The sign is tested before the cast to unsigned. A file of exactly the limit passes.
    if (flavor_stat->st_size < 0 ||
        static_cast<std::uint64_t>(flavor_stat->st_size) > flavor_size_limit) {
        return std::nullopt;
    }

    // The root itself may be reached through a link; the entries checked against it below may not.
    auto canonical_root = canonicalize(install.root);
    if (!canonical_root)
        return std::nullopt;
    if (!is_file(stat_of(install.root / info_plist_rel)))
        return std::nullopt;
    if (!stays_inside(install.root / info_plist_rel, *canonical_root, info_plist_rel)) {
        return std::nullopt;
    }
    if (!stays_inside(flavor, *canonical_root, flavor_file_name) ||
        !stays_inside(install.executable, *canonical_root, executable_rel) ||
        !stays_inside(install.addons_dir, *canonical_root, addons_rel)) {
        return std::nullopt;
    }

    // The limit applies again because the file can grow after the stat above.
    auto text = read_bounded(flavor, flavor_size_limit);
    if (!text || !json::valid_utf8(*text) || !forever(*text))
        return std::nullopt;
    // The paths keep the caller's spelling; the canonical root served only for the checks.
    return install;
}

std::optional<WowInstall> detect(const std::optional<fs::path>& configured,
                                 const std::function<std::vector<fs::path>()>& roots) {
    // A configured path that fails find is not an error: the search falls through to the roots.
    if (configured) {
        if (auto found = find(*configured))
            return found;
    }
    // roots is called only once the configured path has failed, and the first match in its order
    // wins.
    for (const fs::path& candidate : roots()) {
        if (auto found = find(candidate))
            return found;
    }
    return std::nullopt;
}

std::optional<WowInstall> detect(const std::optional<fs::path>& configured) {
    return detect(configured, qv_wow_paths::default_wow_roots);
}

std::expected<std::unique_ptr<platform::Child>, IoError>
launch(const platform::Processes& processes, const WowInstall& install) {
    // The install is not checked again here, so files may have changed since find. The caller owns
    // the returned child.
    return processes.launch_game(install.root / bundle_name, install.executable, install.root);
}

} // namespace wow
} // namespace quorvane_launcher
