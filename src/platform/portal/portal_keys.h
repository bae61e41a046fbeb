// Synthetic keys through the desktop portal's RemoteDesktop interface: one
// keyboard-only session, made at the first source and kept for the
// process's life (made again after it fails), asked to persist until the
// user revokes it. The restore token the portal gives at its start is kept
// in a private file (0600), never logged, and offered at the next start, so
// the user is asked once. Events are evdev key codes on the portal's
// virtual keyboard; modifiers the user holds on a keyboard of their own are
// out of its reach and are not released.
//
// Threads: main thread only (each source, too).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "platform/keys.h"
#include "platform/portal/portal_bus.h"

namespace tavrin::platform::portal {

inline constexpr const char* kRemoteDesktopInterface = "org.freedesktop.portal.RemoteDesktop";

struct PortalKeysOptions {
  std::shared_ptr<PortalBus> bus;
  // The restore token's file; none: the token is not kept.
  std::function<std::optional<std::filesystem::path>()> token_file;
};

// Error: the portal has no RemoteDesktop interface.
Result<std::shared_ptr<SyntheticKeys>> make_portal_keys(PortalKeysOptions options);

}  // namespace tavrin::platform::portal
