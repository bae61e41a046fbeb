#include "platform/atspi/focus_ledger.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavrin::platform::atspi {
namespace {

// One event of the bus: what it is and the object it names.
struct Event {
  enum Kind { kFocused, kUnfocused, kActivated, kDeactivated, kForget } kind;
  ObjectRef object;
};

const ObjectRef kEditor{":1.5", "/org/a11y/atspi/accessible/12"};
const ObjectRef kEditorOther{":1.5", "/org/a11y/atspi/accessible/13"};
const ObjectRef kEditorWindow{":1.5", "/org/a11y/atspi/accessible/2"};
const ObjectRef kEditorDialog{":1.5", "/org/a11y/atspi/accessible/7"};
const ObjectRef kTerminal{":1.9", "/org/a11y/atspi/accessible/40"};
const ObjectRef kTerminalWindow{":1.9", "/org/a11y/atspi/accessible/1"};

TEST(FocusLedger, NamesTheElementOnlyWhileTheEventsSayItHasTheFocus) {
  using E = Event;
  const struct {
    const char* name;
    std::vector<Event> events;
    std::optional<ObjectRef> focused;
  } cases[] = {
      {"nothing heard yet", {}, std::nullopt},
      {"focused", {{E::kFocused, kEditor}}, kEditor},
      {"the focus moved on", {{E::kFocused, kEditor}, {E::kFocused, kTerminal}}, kTerminal},
      {"lost it", {{E::kFocused, kEditor}, {E::kUnfocused, kEditor}}, std::nullopt},
      // Another application's element can come in before the last one's
      // loss: that loss changes nothing.
      {"an earlier element's late loss",
       {{E::kFocused, kEditor}, {E::kFocused, kTerminal}, {E::kUnfocused, kEditor}},
       kTerminal},
      {"a sibling's loss", {{E::kFocused, kEditor}, {E::kUnfocused, kEditorOther}}, kEditor},
      {"its own window activated",
       {{E::kFocused, kEditor}, {E::kActivated, kEditorWindow}},
       kEditor},
      {"another application's window activated",
       {{E::kFocused, kEditor}, {E::kActivated, kTerminalWindow}},
       std::nullopt},
      {"the activated application's element follows",
       {{E::kFocused, kEditor}, {E::kActivated, kTerminalWindow}, {E::kFocused, kTerminal}},
       kTerminal},
      {"a window of its application deactivated",
       {{E::kFocused, kEditor}, {E::kDeactivated, kEditorDialog}},
       std::nullopt},
      {"another application's window deactivated",
       {{E::kFocused, kTerminal}, {E::kDeactivated, kEditorWindow}},
       kTerminal},
      {"the events stopped", {{E::kFocused, kEditor}, {E::kForget, {}}}, std::nullopt},
      {"a loss with nothing named", {{E::kUnfocused, kEditor}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FocusLedger ledger;
    for (const auto& e : c.events) {
      switch (e.kind) {
        case E::kFocused:
          ledger.focused(e.object);
          break;
        case E::kUnfocused:
          ledger.unfocused(e.object);
          break;
        case E::kActivated:
          ledger.window_activated(e.object);
          break;
        case E::kDeactivated:
          ledger.window_deactivated(e.object);
          break;
        case E::kForget:
          ledger.forget();
          break;
      }
    }
    EXPECT_EQ(ledger.element(), c.focused);
  }
}

}  // namespace
}  // namespace tavrin::platform::atspi
