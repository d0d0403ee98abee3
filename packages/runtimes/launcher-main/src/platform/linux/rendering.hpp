#pragma once
// Whether the display's GL draws on the CPU. The web view composites its page through GL; on a
// software renderer that costs several cores for an animated page, while painting it without
// compositing draws the same pixels for a fraction of that.
#include <optional>
#include <string_view>

namespace quorvane_launcher::platform {

// True for Mesa's CPU renderers (llvmpipe, softpipe, swrast, whose renderer string reads
// "Software Rasterizer") and for a display without GL (no renderer at all).
bool software_renderer(std::optional<std::string_view> gl_renderer);

} // namespace quorvane_launcher::platform
