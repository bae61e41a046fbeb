// What the commands, the set-up steps and the shell's features are handed:
// the framework (windows, events, the main-thread queue, exit) and every
// service the application was built with. `run` builds it once, when the
// application exists, and it lives until the process ends; the services
// themselves say which threads may call them.
#pragma once

#include <memory>
#include <utility>

#include "platform/accessibility.h"
#include "platform/app.h"
#include "platform/audio_input.h"
#include "platform/clipboard.h"
#include "platform/clock.h"
#include "platform/confirmation.h"
#include "platform/framework/link_delivery.h"
#include "platform/global_hotkey.h"
#include "platform/input_focus.h"
#include "platform/keyring.h"
#include "platform/keys.h"
#include "platform/panels.h"
#include "platform/routes/hotkey_route.h"
#include "platform/tray.h"
#include "records/env.h"
#include "state/app_state.h"

namespace tavrin {

struct Context {
  platform::App& app;
  AppState& state;
  platform::AudioInput& audio;
  platform::Accessibility& accessibility;
  platform::Clipboard& clipboard;
  platform::SyntheticKeys& keys;
  platform::InputFocus& focus;  // which paste keystroke the focused window takes
  platform::GlobalHotkeys& hotkeys;
  // Where the desktop is asked for the shortcut first (the portal, the X11
  // grab standing in); null where only one backend serves.
  platform::HotkeyRoute* hotkey_route;
  platform::PanelLayer& panels;
  platform::Tray& tray;
  platform::Confirmation& confirmation;
  platform::Clock& clock;
  platform::LinkDelivery& links;
  platform::Keyring& keyring;
  records::Env records;
};

// The services a context refers to, held for as long as it lives.
struct Services {
  std::shared_ptr<AppState> state;
  std::shared_ptr<platform::AudioInput> audio;
  std::shared_ptr<platform::Accessibility> accessibility;
  std::shared_ptr<platform::Clipboard> clipboard;
  std::shared_ptr<platform::SyntheticKeys> keys;
  std::shared_ptr<platform::InputFocus> focus;
  std::shared_ptr<platform::GlobalHotkeys> hotkeys;
  std::shared_ptr<platform::HotkeyRoute> hotkey_route;  // may be null
  std::shared_ptr<platform::PanelLayer> panels;
  std::shared_ptr<platform::Tray> tray;
  std::shared_ptr<platform::Confirmation> confirmation;
  std::shared_ptr<platform::Clock> clock;
  std::shared_ptr<platform::LinkDelivery> links;
  std::shared_ptr<platform::Keyring> keyring;
};

// The context of `app` over `services`, every one of them present but the
// hotkey route.
inline Context make_context(platform::App& app, const Services& services, records::Env records) {
  return Context{
      .app = app,
      .state = *services.state,
      .audio = *services.audio,
      .accessibility = *services.accessibility,
      .clipboard = *services.clipboard,
      .keys = *services.keys,
      .focus = *services.focus,
      .hotkeys = *services.hotkeys,
      .hotkey_route = services.hotkey_route.get(),
      .panels = *services.panels,
      .tray = *services.tray,
      .confirmation = *services.confirmation,
      .clock = *services.clock,
      .links = *services.links,
      .keyring = *services.keyring,
      .records = std::move(records),
  };
}

}  // namespace tavrin
