// Synthetic keys through a Wayland compositor's virtual-keyboard protocol
// (zwp_virtual_keyboard_manager_v1, offered by the wlroots compositors). The
// events reach the surface that has the seat's keyboard focus, native or
// XWayland.
//
// Each source opens its own connection to the compositor and makes one
// virtual keyboard on the first seat, with a US keymap of evdev key codes.
// A key event is sent and the compositor's handling of it awaited before
// post() returns. The compositor gives the focus the modifier state of the
// keyboard that sent the last event, so the modifiers of a key-down replace
// those held on the user's keyboard.
//
// Threads: main thread only.
#pragma once

#include <memory>

#include "platform/keys.h"

namespace tavrin::platform::wayland {

// Null when there is no Wayland display (WAYLAND_DISPLAY unset or empty),
// the connection fails, or the compositor offers no virtual-keyboard
// manager or no seat.
std::shared_ptr<SyntheticKeys> make_virtual_keyboard_keys();

}  // namespace tavrin::platform::wayland
