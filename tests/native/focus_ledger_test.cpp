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

TEST(FocusLedger, KeepsTheFocusedElementAndTheOneLostWithinItsApplication) {
  using E = Event;
  const std::optional<ObjectRef> none;
  const struct {
    const char* name;
    std::vector<Event> events;
    std::optional<ObjectRef> focused;
    std::optional<ObjectRef> lost;
  } cases[] = {
      {"nothing heard yet", {}, none, none},
      {"focused", {{E::kFocused, kEditor}}, kEditor, none},
      {"the focus moved on", {{E::kFocused, kEditor}, {E::kFocused, kTerminal}}, kTerminal, none},
      {"lost it", {{E::kFocused, kEditor}, {E::kUnfocused, kEditor}}, none, kEditor},
      // Another application's element can come in before the last one's
      // loss: that loss changes nothing.
      {"an earlier element's late loss",
       {{E::kFocused, kEditor}, {E::kFocused, kTerminal}, {E::kUnfocused, kEditor}},
       kTerminal,
       none},
      {"a sibling's loss", {{E::kFocused, kEditor}, {E::kUnfocused, kEditorOther}}, kEditor, none},
      {"its own window activated",
       {{E::kFocused, kEditor}, {E::kActivated, kEditorWindow}},
       kEditor,
       none},
      {"another application's window activated",
       {{E::kFocused, kEditor}, {E::kActivated, kTerminalWindow}},
       none,
       none},
      {"the activated application's element follows",
       {{E::kFocused, kEditor}, {E::kActivated, kTerminalWindow}, {E::kFocused, kTerminal}},
       kTerminal,
       none},
      {"a window of its application deactivated",
       {{E::kFocused, kEditor}, {E::kDeactivated, kEditorDialog}},
       none,
       kEditor},
      {"another application's window deactivated",
       {{E::kFocused, kTerminal}, {E::kDeactivated, kEditorWindow}},
       kTerminal,
       none},
      // A keyboard grab: the window is deactivated and the element loses the
      // focus, then both come back.
      {"a grab taken",
       {{E::kFocused, kEditor}, {E::kDeactivated, kEditorWindow}, {E::kUnfocused, kEditor}},
       none,
       kEditor},
      {"a grab given back",
       {{E::kFocused, kEditor},
        {E::kDeactivated, kEditorWindow},
        {E::kUnfocused, kEditor},
        {E::kActivated, kEditorWindow},
        {E::kFocused, kEditor}},
       kEditor,
       none},
      {"lost, then another application activated",
       {{E::kFocused, kEditor}, {E::kUnfocused, kEditor}, {E::kActivated, kTerminalWindow}},
       none,
       none},
      {"lost, then its own window activated",
       {{E::kFocused, kEditor}, {E::kUnfocused, kEditor}, {E::kActivated, kEditorWindow}},
       none,
       kEditor},
      {"lost, then another element focused",
       {{E::kFocused, kEditor}, {E::kUnfocused, kEditor}, {E::kFocused, kEditorOther}},
       kEditorOther,
       none},
      {"the events stopped",
       {{E::kFocused, kEditor}, {E::kUnfocused, kEditor}, {E::kForget, {}}},
       none,
       none},
      {"a loss with nothing named", {{E::kUnfocused, kEditor}}, none, none},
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
    EXPECT_EQ(ledger.focused(), c.focused);
    EXPECT_EQ(ledger.lost(), c.lost);
    EXPECT_EQ(ledger.candidate(), c.focused ? c.focused : c.lost);
  }
}

}  // namespace
}  // namespace tavrin::platform::atspi
