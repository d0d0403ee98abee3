#pragma once
// The status-notifier item (AppIndicator) of the launcher.
#include "platform/app.hpp"

#include <expected>
#include <memory>
#include <string>

namespace quorvane_launcher::platform::linux_gui {

class TrayItem;

// Creates the item on the main thread. With no status-notifier host on the session bus the item
// would stay invisible, so that counts as a failure with the reason.
std::expected<std::unique_ptr<TrayItem>, std::string> create_tray(TraySetup setup);

class TrayItem {
public:
    virtual ~TrayItem() = default;
    virtual const std::string& id() const = 0;
};

} // namespace quorvane_launcher::platform::linux_gui
