// The global hotkey through the desktop portal's GlobalShortcuts interface:
// one session with one shortcut, its preferred trigger the registered
// combination, given with the session and to BindShortcuts. A desktop that
// binds the shortcuts given with the session (KDE) answers with them: its
// binding stands without BindShortcuts (which there opens the desktop's
// shortcut settings) when its trigger is the combination's, and is refused
// when the desktop keeps another key for it. Each registration binds afresh
// in a new session (the
// previous one is closed first), so one combination is bound at a time. An
// Activated signal of the bound shortcut from the portal's owner is one
// press; Deactivated (the key's release) is not reported. A bind the
// desktop refused, whose dialog was dismissed or that went unanswered fails
// with last_refusal() saying which (and register_async's outcome).
// Registering the bound combination again keeps its binding; ignore_presses
// drops Activated without closing the session. register_async binds without
// holding the main loop; register_combination waits for it on a private
// main context. A session the desktop closes (the shortcut removed in its
// settings, the portal restarted) is logged once and bound again by the
// next registration or bind_again_if_lost.
//
// Threads: main thread only; the handler runs on the main context of the
// thread that made the backend.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/global_hotkey.h"
#include "platform/portal/portal_bus.h"

namespace tavrin::platform::portal {

inline constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";

// The trigger text of the shortcuts format ("CTRL+SHIFT+F5": modifiers,
// then the key's keysym name), empty when the key has no keysym here.
std::string shortcut_trigger(const Combination& combination);

// Whether a desktop's description of a trigger ("Ctrl+Shift+K", as KDE
// writes it) names the keys of `trigger` (shortcut_trigger's text): the
// same "+"-separated names in any order, letter case aside, Control taken
// as CTRL and Meta or Super as LOGO.
bool same_trigger(std::string_view trigger, std::string_view described);

// Binding may wait on the user's answer in a dialog of the desktop's.
inline constexpr std::chrono::milliseconds kBindTimeout = std::chrono::seconds(60);

// Error: the portal has no GlobalShortcuts interface.
Result<std::shared_ptr<GlobalHotkeys>> make_portal_hotkeys(
    std::shared_ptr<PortalBus> bus, std::chrono::milliseconds bind_timeout = kBindTimeout);

}  // namespace tavrin::platform::portal
