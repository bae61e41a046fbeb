// The framework service "global_hotkey": registered in order with the other
// services; on build it hands the application to the handler, which the
// hotkey backend then calls for each press and release.
// Main thread.
#pragma once

#include <functional>
#include <memory>

#include "platform/app.h"
#include "platform/global_hotkey.h"

namespace tavrin::platform {

using AppHotkeyHandler = std::function<void(App&, const Combination&, HotkeyState)>;

std::unique_ptr<Service> make_hotkey_service(std::shared_ptr<GlobalHotkeys> hotkeys,
                                             AppHotkeyHandler handler);

}  // namespace tavrin::platform
