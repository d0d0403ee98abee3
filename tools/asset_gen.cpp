// asset_gen <page folder> <output folder>: packs the page into the launcher's asset store.
#include "asset_pack.hpp"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: asset_gen <page folder> <output folder>\n");
        return 2;
    }
    auto pack = lantern_tools::pack_folder(argv[1]);
    if (!pack) {
        std::fprintf(stderr, "asset_gen: %s\n", pack.error().c_str());
        return 1;
    }
    if (auto written = lantern_tools::write_outputs(*pack, argv[2]); !written) {
        std::fprintf(stderr, "asset_gen: %s\n", written.error().c_str());
        return 1;
    }
    return 0;
}
