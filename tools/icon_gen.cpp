// icon_gen OUT_DIR: writes the application icon as an icon-theme tree from the built-in 32 × 32
// icon: OUT_DIR/hicolor/{N}x{N}/apps/{id}.png for each size (whole multiples of 32 scaled pixel
// for pixel, the others filtered) and OUT_DIR/hicolor/scalable/apps/{id}.svg (one square per
// run of equal pixels).
#include "config.hpp"
#include "qv_wow_paths/paths.hpp"

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using namespace quorvane_launcher;

namespace {

// The sizes that are not multiples of 32, namely 16, 24 and 48, go through the smoothing filter in
// main; the rest repeat whole pixels.
constexpr int sizes[] = {16, 24, 32, 48, 64, 128, 256, 512};

// Reports a failure on stderr and returns false, so main can go on with the other files. The
// error_code overload keeps create_directories from throwing; its own error is not reported, only
// that of the write after it.
bool write(const fs::path& file, std::string_view bytes) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (auto w = qv_wow_paths::atomic_write_file(file, bytes); !w) {
        std::fputs(fmt::format("icon_gen: {}\n", w.error().text()).c_str(), stderr);
        return false;
    }
    return true;
}

std::string svg() {
    const auto px = config::default_window_icon();
    const int n = config::icon_size;
    std::string out =
        fmt::format("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {0} {0}\" "
                    "width=\"{0}\" height=\"{0}\" shape-rendering=\"crispEdges\">\n",
                    n);
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n;) {
            const auto* p = &px[static_cast<std::size_t>((y * n + x) * 4)];
            int run = 1;
            // The bounds test comes first, so a run ends with its row and the comparison never
            // reads beyond the last pixel. Three equal pixels from x = 5 give run = 3, one rect of
            // width 3, and the scan goes on at x = 8.
            while (x + run < n &&
                   std::equal(p, p + 4, &px[static_cast<std::size_t>((y * n + x + run) * 4)]))
                ++run;
            // A fully transparent run draws nothing, but x still advances past it below.
            if (p[3] != 0) {
                out += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"1\" "
                                   "fill=\"#{:02x}{:02x}{:02x}\"",
                                   x, y, run, p[0], p[1], p[2]);
                // Opaque is the SVG default, so only partial alpha is written: 128 becomes 0.502.
                if (p[3] != 255)
                    out += fmt::format(" fill-opacity=\"{:.3f}\"", p[3] / 255.0);
                out += "/>\n";
            }
            x += run;
        }
    }
    return out + "</svg>\n";
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: icon_gen OUT_DIR\n", stderr);
        return 2;
    }
    const fs::path out = fs::path(argv[1]) / "hicolor";
    const std::string name = std::string(config::identifier);
    const auto px = config::default_window_icon();
    // The pixbuf borrows the pixels instead of copying them, and has no destroy callback, so px
    // must outlive base. Rows are 32 * 4 = 128 bytes apart, without padding.
    GdkPixbuf* base =
        gdk_pixbuf_new_from_data(px.data(), GDK_COLORSPACE_RGB, TRUE, 8, config::icon_size,
                                 config::icon_size, config::icon_size * 4, nullptr, nullptr);
    bool ok = true;
    for (int size : sizes) {
        const GdkInterpType filter =
            size % config::icon_size == 0 ? GDK_INTERP_NEAREST : GDK_INTERP_HYPER;
        GdkPixbuf* scaled = gdk_pixbuf_scale_simple(base, size, size, filter);
        gchar* png = nullptr;
        gsize length = 0;
        GError* error = nullptr;
        // If scaling failed, the encoder is not called and error stays null, hence the "unknown"
        // fallback in the message.
        if (!scaled || !gdk_pixbuf_save_to_buffer(scaled, &png, &length, "png", &error, nullptr)) {
            std::fputs(fmt::format("icon_gen: could not encode the {} px icon: {}\n", size,
                                   error ? error->message : "unknown")
                           .c_str(),
                       stderr);
            g_clear_error(&error);
            ok = false;
        } else {
            // The write stands before `&& ok` so that an earlier failure does not skip it.
            ok = write(out / fmt::format("{0}x{0}", size) / "apps" / (name + ".png"),
                       std::string_view(png, length)) &&
                 ok;
        }
        // g_free accepts the null left by a failed encode; g_object_unref does not accept null, so
        // scaled is tested.
        g_free(png);
        if (scaled)
            g_object_unref(scaled);
    }
    g_object_unref(base);
    ok = write(out / "scalable" / "apps" / (name + ".svg"), svg()) && ok;
    return ok ? 0 : 1;
}
