/*
 * Splits path text into components and bases the comparison, the last name and the parent on that
 * one split, without touching the file system. canonicalize is the exception: it asks the system
 * to resolve the path.
 */
#include "qv_wow_paths/components.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace qv_wow_paths {

namespace fs = std::filesystem;

namespace {

// The text is a view into the caller's string, which must outlive the piece.
struct Piece {
    std::string_view text;
    std::size_t end; // offset just past the piece in the original text
};

// For example, /a//b/./c gives / ending at 1, a at 2, b at 5 and c at 9; the repeated slash and
// the dot leave no piece.
std::vector<Piece> pieces(std::string_view path) {
    std::vector<Piece> out;
    std::size_t i = 0;
    if (!path.empty() && path.front() == '/') {
        out.push_back({path.substr(0, 1), 1});
        while (i < path.size() && path[i] == '/')
            ++i;
    }
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos)
            j = path.size();
        std::string_view name = path.substr(i, j - i);
        // A "." survives only as the first component of a relative path ("./a" is not "a").
        if (name != "." || (out.empty() && i == 0))
            out.push_back({name, j});
        i = j;
        while (i < path.size() && path[i] == '/')
            ++i;
    }
    return out;
}

bool is_name(std::string_view piece) {
    return piece != "/" && piece != "." && piece != "..";
}

} // namespace

std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> out;
    for (const Piece& p : pieces(path))
        out.push_back(p.text);
    return out;
}

bool same_path(const fs::path& a, const fs::path& b) {
    return path_components(a.native()) == path_components(b.native());
}

std::optional<std::string> last_component(const fs::path& p) {
    auto all = pieces(p.native());
    if (all.empty() || !is_name(all.back().text))
        return std::nullopt;
    return std::string(all.back().text);
}

// Cutting at the end offset of the piece before the last keeps the original spelling and drops the
// separators after it: a//b/ gives a, and /b gives /.
std::optional<fs::path> parent_of(const fs::path& p) {
    const std::string& text = p.native();
    auto all = pieces(text);
    if (all.empty() || all.back().text == "/")
        return std::nullopt;
    if (all.size() == 1)
        return fs::path();
    return fs::path(text.substr(0, all[all.size() - 2].end));
}

// Given a null buffer, realpath allocates one itself, so the result is owned here and released
// with free.
std::expected<fs::path, qv_core::IoError> canonicalize(const fs::path& p) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(p.c_str(), nullptr),
                                                         &std::free);
    if (!resolved) {
        return std::unexpected(
            qv_core::IoError::from_errno(errno, fmt::format("could not resolve {}", p.string())));
    }
    return fs::path(resolved.get());
}

} // namespace qv_wow_paths
