#include "config.hpp"

namespace quorvane_launcher::config {

namespace {

constexpr double pi = 3.14159265358979323846;

constexpr double c_sqrt(double x) {
    if (x <= 0)
        return 0;
    double g = x > 1 ? x : 1;
    for (int i = 0; i < 40; ++i)
        g = 0.5 * (g + x / g);
    return g;
}

constexpr double c_sin(double x) {
    while (x > pi)
        x -= 2 * pi;
    while (x < -pi)
        x += 2 * pi;
    double term = x, sum = x;
    for (int n = 1; n < 14; ++n) {
        term *= -x * x / ((2.0 * n) * (2.0 * n + 1));
        sum += term;
    }
    return sum;
}

constexpr double c_atan(double z) {
    // Halve the argument twice so the series converges quickly.
    double t = z / (1 + c_sqrt(1 + z * z));
    t = t / (1 + c_sqrt(1 + t * t));
    double term = t, sum = t;
    for (int n = 1; n < 30; ++n) {
        term *= -t * t;
        sum += term / (2 * n + 1);
    }
    return 4 * sum;
}

constexpr double c_atan2(double y, double x) {
    if (x > 0)
        return c_atan(y / x);
    if (x < 0)
        return y >= 0 ? c_atan(y / x) + pi : c_atan(y / x) - pi;
    return y > 0 ? pi / 2 : (y < 0 ? -pi / 2 : 0);
}

constexpr double clamp01(double v) {
    return v < 0 ? 0 : (v > 1 ? 1 : v);
}

constexpr std::uint8_t byte(double v) {
    return static_cast<std::uint8_t>(clamp01(v / 255.0) * 255.0 + 0.5);
}

// Distance from (px, py) to the segment (ax, ay)-(bx, by).
constexpr double segment_distance(double px, double py, double ax, double ay, double bx,
                                  double by) {
    double dx = bx - ax, dy = by - ay;
    double t = clamp01(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy));
    double cx = ax + t * dx - px, cy = ay + t * dy - py;
    return c_sqrt(cx * cx + cy * cy);
}

// A round dial: golden rim, a blue swirl on the face, a red and silver needle, transparent corners.
constexpr std::array<std::uint8_t, 4096> make_icon() {
    std::array<std::uint8_t, 4096> px{};
    const double c = 15.5;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            double dx = x - c, dy = y - c;
            double r = c_sqrt(dx * dx + dy * dy);
            double angle = c_atan2(dy, dx);
            double red = 0, green = 0, blue = 0;
            double alpha = clamp01(15.8 - r);
            if (r > 12.5) {
                // Rim: brighter towards the upper left.
                double light = 0.75 + 0.25 * c_sin(angle - pi * 0.75 + pi);
                double inner = r < 13.3 ? 0.7 : 1.0;
                red = 226 * light * inner;
                green = 178 * light * inner;
                blue = 72 * light * inner;
            } else {
                double swirl = 0.5 + 0.5 * c_sin(2 * angle + r * 0.55);
                red = 20 + 40 * swirl;
                green = 44 + 70 * swirl;
                blue = 104 + 120 * swirl;
            }
            // Needle from the lower left (silver) through the hub to the upper right (red).
            const double tipx = c + 8.5, tipy = c - 8.5, tailx = c - 7.0, taily = c + 7.0;
            double d_red = segment_distance(x, y, c, c, tipx, tipy);
            double d_silver = segment_distance(x, y, tailx, taily, c, c);
            double width_red = 1.6 * (1 - r / 14.0);
            if (r <= 12.5 && d_red < width_red + 0.4) {
                double k = clamp01(width_red + 0.4 - d_red);
                red = red * (1 - k) + 214 * k;
                green = green * (1 - k) + 42 * k;
                blue = blue * (1 - k) + 38 * k;
            } else if (r <= 12.5 && d_silver < 1.4) {
                double k = clamp01(1.4 - d_silver);
                red = red * (1 - k) + 232 * k;
                green = green * (1 - k) + 236 * k;
                blue = blue * (1 - k) + 240 * k;
            }
            if (r < 2.2) {
                double k = clamp01(2.2 - r);
                red = red * (1 - k) + 240 * k;
                green = green * (1 - k) + 200 * k;
                blue = blue * (1 - k) + 96 * k;
            }
            const std::size_t i = static_cast<std::size_t>(y * 32 + x) * 4;
            px[i] = byte(red);
            px[i + 1] = byte(green);
            px[i + 2] = byte(blue);
            px[i + 3] = byte(alpha * 255);
        }
    }
    return px;
}

constexpr std::array<std::uint8_t, 4096> icon_pixels = make_icon();

} // namespace

std::span<const std::uint8_t, 4096> default_window_icon() {
    return icon_pixels;
}

std::string trim_base(std::string_view base) {
    while (!base.empty() && base.back() == '/')
        base.remove_suffix(1);
    return std::string(base);
}

std::string api_base() {
    return trim_base(LANTERN_API_BASE);
}

std::optional<std::filesystem::path> ca_file() {
    constexpr std::string_view file = LANTERN_CA_FILE;
    if (file.empty())
        return std::nullopt;
    return std::filesystem::path(file);
}

} // namespace quorvane_launcher::config
