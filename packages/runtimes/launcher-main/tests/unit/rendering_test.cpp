/*
 * Checks that a renderer name is classed as software or as a GPU, from a table of sample names.
 */
#include "platform/linux/rendering.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

using quorvane_launcher::platform::software_renderer;

// Having no GL at all counts as software, and case does not matter. LLVM alone is no sign of
// software, since the radeonsi name contains it as well.
TEST(Rendering, SoftwareRenderersAndNoGlAreToldFromGpus) {
    struct Case {
        std::optional<std::string_view> renderer;
        bool software;
    };
    const Case cases[] = {
        {std::nullopt, true},
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
        {"softpipe", true},
        {"Software Rasterizer", true},
        {"Mesa DRI swrast", true},
        {"LLVMPIPE (LLVM 11.0.1, 128 bits)", true},
        {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
        {"NVIDIA GeForce GTX 1060 6GB/PCIe/SSE2", false},
        {"virgl (AMD Radeon RX 6600)", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(software_renderer(c.renderer), c.software)
            << (c.renderer ? std::string(*c.renderer) : std::string("no GL"));
    }
}
