/*
 * Plays short sequences of accessibility events into a FocusLedger and checks which candidate it
 * names after the last one. A candidate is an object with a kind: focused now, lost by itself, or
 * lost together with its window; there may also be none. The cases fix how window events bear on
 * the element, which depends on whether window and element belong to the same application and on
 * the order in which the events arrive.
 */
#include "platform/atspi/focus_ledger.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavrin::platform::atspi {
namespace {

// One event of the bus: what it is and the object it names.
struct Event {
  // kForget names no object, so its event carries an empty ObjectRef that the loop below ignores.
  enum Kind { kFocused, kUnfocused, kActivated, kDeactivated, kForget } kind;
  ObjectRef object;
};

// The first text is the application's name on the bus, the second the object's path within it.
// Window and element paths differ, so the shared bus name is what ties kEditorWindow and
// kEditorDialog to kEditor.
const ObjectRef kEditor{":1.5", "/org/a11y/atspi/accessible/12"};
const ObjectRef kEditorOther{":1.5", "/org/a11y/atspi/accessible/13"};
const ObjectRef kEditorWindow{":1.5", "/org/a11y/atspi/accessible/2"};
const ObjectRef kEditorDialog{":1.5", "/org/a11y/atspi/accessible/7"};
const ObjectRef kTerminal{":1.9", "/org/a11y/atspi/accessible/40"};
const ObjectRef kTerminalWindow{":1.9", "/org/a11y/atspi/accessible/1"};

TEST(FocusLedger, NamesTheFocusedElementElseTheOneLostWithinItsApplication) {
  using E = Event;
  using K = FocusCandidate::Kind;
  // A typed empty optional, so that it fits the table's candidate column and compares with
  // candidate().
  const std::optional<FocusCandidate> none;
  const auto focused = [](const ObjectRef& o) { return FocusCandidate{o, K::kFocused}; };
  const auto with_window = [](const ObjectRef& o) { return FocusCandidate{o, K::kLostWithWindow}; };
  const auto lost = [](const ObjectRef& o) { return FocusCandidate{o, K::kLost}; };
  // Window events are not symmetric. Another application's window drops the candidate when
  // activated but changes nothing when deactivated. Order counts too: after kFocused and
  // kDeactivated the kind is kLostWithWindow, and the kUnfocused that follows must not turn it
  // into kLost. With the loss first the kind is kLost, and a later deactivation leaves it so.
  const struct {
    const char* name;
    std::vector<Event> events;
    std::optional<FocusCandidate> candidate;
  } cases[] = {
      {"nothing heard yet", {}, none},
      {"focused", {{E::kFocused, kEditor}}, focused(kEditor)},
      {"the focus moved on",
       {{E::kFocused, kEditor}, {E::kFocused, kTerminal}},
       focused(kTerminal)},
      {"lost it", {{E::kFocused, kEditor}, {E::kUnfocused, kEditor}}, lost(kEditor)},
      // Another application's element can come in before the last one's
      // loss: that loss changes nothing.
      {"an earlier element's late loss",
       {{E::kFocused, kEditor}, {E::kFocused, kTerminal}, {E::kUnfocused, kEditor}},
       focused(kTerminal)},
      {"a sibling's loss",
       {{E::kFocused, kEditor}, {E::kUnfocused, kEditorOther}},
       focused(kEditor)},
      {"its own window activated",
       {{E::kFocused, kEditor}, {E::kActivated, kEditorWindow}},
       focused(kEditor)},
      {"another application's window activated",
       {{E::kFocused, kEditor}, {E::kActivated, kTerminalWindow}},
       none},
      {"the activated application's element follows",
       {{E::kFocused, kEditor}, {E::kActivated, kTerminalWindow}, {E::kFocused, kTerminal}},
       focused(kTerminal)},
      {"another application's window deactivated",
       {{E::kFocused, kTerminal}, {E::kDeactivated, kEditorWindow}},
       focused(kTerminal)},
      // A keyboard grab: the window is deactivated, then the element loses
      // the focus; both come back when the grab ends.
      {"a grab taken",
       {{E::kFocused, kEditor}, {E::kDeactivated, kEditorWindow}, {E::kUnfocused, kEditor}},
       with_window(kEditor)},
      {"a grab given back",
       {{E::kFocused, kEditor},
        {E::kDeactivated, kEditorWindow},
        {E::kUnfocused, kEditor},
        {E::kActivated, kEditorWindow},
        {E::kFocused, kEditor}},
       focused(kEditor)},
      {"a dialog of its application deactivated",
       {{E::kFocused, kEditor}, {E::kDeactivated, kEditorDialog}},
       with_window(kEditor)},
      // Lost first, then the window: not as a grab does it.
      {"lost before its window was deactivated",
       {{E::kFocused, kEditor}, {E::kUnfocused, kEditor}, {E::kDeactivated, kEditorWindow}},
       lost(kEditor)},
      {"lost, then another application activated",
       {{E::kFocused, kEditor}, {E::kDeactivated, kEditorWindow}, {E::kActivated, kTerminalWindow}},
       none},
      {"lost, then its own window activated",
       {{E::kFocused, kEditor}, {E::kUnfocused, kEditor}, {E::kActivated, kEditorWindow}},
       lost(kEditor)},
      {"lost, then another element focused",
       {{E::kFocused, kEditor}, {E::kDeactivated, kEditorWindow}, {E::kFocused, kEditorOther}},
       focused(kEditorOther)},
      {"the events stopped",
       {{E::kFocused, kEditor}, {E::kDeactivated, kEditorWindow}, {E::kForget, {}}},
       none},
      {"a loss with nothing named", {{E::kUnfocused, kEditor}}, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new ledger for each case, because what it heard before decides how it takes the next
    // event.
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
    // The candidate is read once, after the whole sequence, so a state in between needs a case of
    // its own, such as "a grab taken" beside "a grab given back".
    EXPECT_EQ(ledger.candidate(), c.candidate);
  }
}

}  // namespace
}  // namespace tavrin::platform::atspi
