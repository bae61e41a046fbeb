// The context of the fake platform, for tests: every part a fake (or none,
// where the context allows none), each one a test may replace with its own.
// context() makes the context of the parts as they stand at the call, in
// the same place every time: what holds the context from an earlier call
// sees the parts as they were replaced. Make it again only while no other
// thread reads it (a recording's tickers and stream do).
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "base/safe_file.h"
#include "platform/clock.h"
#include "platform/fake/fake_accessibility.h"
#include "platform/fake/fake_app.h"
#include "platform/fake/fake_audio_input.h"
#include "platform/fake/fake_clipboard.h"
#include "platform/fake/fake_confirmation.h"
#include "platform/fake/fake_hotkeys.h"
#include "platform/fake/fake_input_focus.h"
#include "platform/fake/fake_keyring.h"
#include "platform/fake/fake_keys.h"
#include "platform/fake/fake_panels.h"
#include "platform/fake/fake_tray.h"
#include "platform/framework/link_delivery.h"
#include "platform/wall_clock.h"
#include "state/context.h"

namespace tavrin::fakes {

class FakeContext {
 public:
  explicit FakeContext(platform::FrameworkConfig config = {}) : app(std::move(config)) {}
  FakeContext(const FakeContext&) = delete;
  FakeContext& operator=(const FakeContext&) = delete;

  Context& context() {
    context_.reset();
    context_.emplace(Context{
        .app = app,
        .state = *state,
        .audio = *audio,
        .accessibility = *accessibility,
        .clipboard = *clipboard,
        .keys = *keys,
        .focus = *focus,
        .hotkeys = *hotkeys,
        .hotkey_route = hotkey_route.get(),
        .panels = *panels,
        .tray = *tray,
        .confirmation = *confirmation,
        .clock = *clock,
        .links = *links,
        .keyring = *keyring,
        .records = records(),
    });
    return *context_;
  }

  // The records' environment: the app's data directory, `faults` and
  // `wall_clock` (the system's where none is set).
  records::Env records() const {
    return records::Env{app.app_data_dir(), faults.get(),
                        wall_clock ? *wall_clock : platform::system_wall_clock()};
  }

  platform::fake::FakeApp app;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<platform::AudioInput> audio = std::make_shared<platform::fake::FakeAudioInput>();
  std::shared_ptr<platform::Accessibility> accessibility =
      std::make_shared<platform::fake::FakeAccessibility>();
  std::shared_ptr<platform::Clipboard> clipboard =
      std::make_shared<platform::fake::FakeClipboard>();
  std::shared_ptr<platform::SyntheticKeys> keys = std::make_shared<platform::fake::FakeKeys>();
  std::shared_ptr<platform::InputFocus> focus = std::make_shared<platform::fake::FakeInputFocus>();
  std::shared_ptr<platform::GlobalHotkeys> hotkeys =
      std::make_shared<platform::fake::FakeHotkeys>();
  std::shared_ptr<platform::HotkeyRoute> hotkey_route;  // none
  std::shared_ptr<platform::PanelLayer> panels = std::make_shared<platform::fake::FakePanels>();
  std::shared_ptr<platform::Tray> tray = std::make_shared<platform::fake::FakeTray>();
  std::shared_ptr<platform::Confirmation> confirmation =
      std::make_shared<platform::fake::FakeConfirmation>();
  std::shared_ptr<platform::Clock> clock = std::make_shared<platform::SystemClock>();
  std::shared_ptr<platform::LinkDelivery> links = std::make_shared<platform::LinkDelivery>();
  std::shared_ptr<platform::Keyring> keyring = std::make_shared<platform::fake::FakeKeyring>();
  std::shared_ptr<const platform::WallClock> wall_clock;  // none: the system's
  std::shared_ptr<files::Faults> faults;                  // none

 private:
  std::optional<Context> context_;
};

}  // namespace tavrin::fakes
