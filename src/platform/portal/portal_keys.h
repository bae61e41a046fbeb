// Synthetic keys through the desktop portal's RemoteDesktop interface: one
// keyboard-only session, started by `prepare` (which answers when the
// desktop has asked the user, up to 10 s, 10 s and `start_timeout` for its
// three steps; a Start left unanswered has its request closed, so the
// desktop's dialog goes too) and kept for the process's life (started again
// after it fails); create_source never waits: without a session it fails
// with the last start's cause, or begins a start. Key events are queued
// without waiting (post never blocks) and sent one after the portal has
// answered the last, in order; a refused one breaks the session.
// The session is asked to persist until the user revokes it. The restore
// token the portal gives at its start is kept in a private file (0600),
// never logged, and offered at the next start, so the user is asked once
// where the portal keeps sessions (RemoteDesktop version 2); version 1 gives
// no token and asks at every start. Events are evdev key codes on the
// portal's virtual keyboard; modifiers the user holds on a keyboard of their
// own are out of its reach and are not released.
//
// Threads: main thread only (each source, too).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "platform/keys.h"
#include "platform/portal/portal_bus.h"

namespace tavrin::platform::portal {

inline constexpr const char* kRemoteDesktopInterface = "org.freedesktop.portal.RemoteDesktop";
// Long enough to read the desktop's dialog and answer it.
inline constexpr std::chrono::milliseconds kStartTimeout = std::chrono::minutes(2);

struct PortalKeysOptions {
  std::shared_ptr<PortalBus> bus;
  // The restore token's file; none: the token is not kept.
  std::function<std::optional<std::filesystem::path>()> token_file;
  // How long Start waits for the user's answer in the desktop's dialog.
  std::chrono::milliseconds start_timeout = kStartTimeout;
};

// Error: the portal has no RemoteDesktop interface.
Result<std::shared_ptr<SyntheticKeys>> make_portal_keys(PortalKeysOptions options);

}  // namespace tavrin::platform::portal
