// The context of the fake platform, for tests: every service a fake but the
// clock (the system's) and the link delivery (the real one over the fake
// framework), and no hotkey route; a test may replace each with its own.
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

class FakeContext : public Services {
 public:
  explicit FakeContext(platform::FrameworkConfig config = {}) : app(std::move(config)) {
    state = std::make_shared<AppState>();
    audio = std::make_shared<platform::fake::FakeAudioInput>();
    accessibility = std::make_shared<platform::fake::FakeAccessibility>();
    clipboard = std::make_shared<platform::fake::FakeClipboard>();
    keys = std::make_shared<platform::fake::FakeKeys>();
    focus = std::make_shared<platform::fake::FakeInputFocus>();
    hotkeys = std::make_shared<platform::fake::FakeHotkeys>();
    panels = std::make_shared<platform::fake::FakePanels>();
    tray = std::make_shared<platform::fake::FakeTray>();
    confirmation = std::make_shared<platform::fake::FakeConfirmation>();
    clock = std::make_shared<platform::SystemClock>();
    links = std::make_shared<platform::LinkDelivery>();
    keyring = std::make_shared<platform::fake::FakeKeyring>();
  }
  FakeContext(const FakeContext&) = delete;
  FakeContext& operator=(const FakeContext&) = delete;

  Context& context() {
    context_.reset();
    context_.emplace(make_context(app, *this, records()));
    return *context_;
  }

  // The records' environment: the app's data directory, `faults` and
  // `wall_clock` (the system's where none is set).
  records::Env records() const {
    return records::Env{app.app_data_dir(), faults.get(),
                        wall_clock ? *wall_clock : platform::system_wall_clock()};
  }

  platform::fake::FakeApp app;
  std::shared_ptr<const platform::WallClock> wall_clock;  // none: the system's
  std::shared_ptr<files::Faults> faults;                  // none

 private:
  std::optional<Context> context_;
};

}  // namespace tavrin::fakes
