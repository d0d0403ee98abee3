// libFuzzer target for the self-updater's archive unpacking (tar, gzip-compressed or not).
// Whatever the archive holds and wherever it fails, nothing may appear outside the unpack
// folder: no entry beside it, no link inside it that leads out, no set-id bit.
#include "lantern_testing/fuzz_require.hpp"
#include "updater.hpp"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace fs = std::filesystem;

using lantern_testing::require;
namespace {

// Whether a link's target, read from the link's folder (relative to the unpack folder), stays
// inside it.
bool stays_inside(const fs::path& rel_link, const fs::path& target) {
    if (target.is_absolute())
        return false;
    const fs::path joined = (rel_link.parent_path() / target).lexically_normal();
    return joined.empty() || *joined.begin() != "..";
}

struct Place {
    fs::path base, dest;
    Place() {
        std::string tmpl = (fs::temp_directory_path() / "lantern-unpack-fuzz.XXXXXX").string();
        require(::mkdtemp(tmpl.data()) != nullptr);
        base = tmpl;
        dest = base / "out";
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Place place;
    std::error_code ec;
    fs::remove_all(place.dest, ec);
    require(fs::create_directory(place.dest, ec));

    (void)quorvane_launcher::updater::unpack_tar_gz(
        std::string_view(reinterpret_cast<const char*>(data), size), place.dest);

    for (const auto& e : fs::directory_iterator(place.base))
        require(e.path() == place.dest);
    for (auto it = fs::recursive_directory_iterator(place.dest);
         it != fs::recursive_directory_iterator(); ++it) {
        const fs::path rel = it->path().lexically_relative(place.dest);
        struct stat st {};
        require(::lstat(it->path().c_str(), &st) == 0);
        require((st.st_mode & (S_ISUID | S_ISGID)) == 0);
        if (S_ISLNK(st.st_mode))
            require(stays_inside(rel, fs::read_symlink(it->path())));
        else
            require(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
        // Folders keep their owner's access, so the walk and the clean-up can go in.
        if (S_ISDIR(st.st_mode))
            ::chmod(it->path().c_str(), st.st_mode | 0700);
    }
    return 0;
}
