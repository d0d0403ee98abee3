#pragma once
// Opens a web address in the user's default browser (the sign-in's authorization page).
#include <expected>
#include <string>
#include <string_view>

namespace quorvane_launcher::platform {

class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // Hands the address to the browser and returns; the failure text is for a diagnostic line.
    virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
};

} // namespace quorvane_launcher::platform
