// What the commands, the set-up steps and the shell's features are handed:
// the framework (windows, events, the main-thread queue, exit) and every
// service the application was built with. `run` builds it once, when the
// application exists, and it lives until the process ends; the services
// themselves say which threads may call them.
#pragma once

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

}  // namespace tavrin
