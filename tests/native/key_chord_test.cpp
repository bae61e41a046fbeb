#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/keys/chord.h"

namespace tavrin::platform {
namespace {

// Records what a chord sends; the code in `refuse` fails.
struct Wire {
  std::vector<std::string> sent;
  int refuse = 0;
  Chord<int>::Send send() {
    return [this](int code, bool down) -> Status {
      sent.push_back((down ? "+" : "-") + std::to_string(code));
      if (code == refuse) return Err("refused");
      return {};
    };
  }
};

constexpr Chord<int>::Codes kCodes{47, 29, 42};  // V, Control, Shift

TEST(Chord, ModifiersGoDownFirstAndComeUpInReverse) {
  const struct {
    Modifiers flags;
    std::vector<std::string> sent;
  } cases[] = {
      {kNoModifiers, {"+47", "-47"}},
      {kShortcutModifier, {"+29", "+47", "-47", "-29"}},
      {kShortcutModifier | kShiftModifier, {"+29", "+42", "+47", "-47", "-42", "-29"}},
  };
  for (const auto& c : cases) {
    Wire wire;
    Chord<int> chord(wire.send());
    ASSERT_TRUE(chord.post(kCodes, true, c.flags));
    ASSERT_TRUE(chord.post(kCodes, false, c.flags));
    EXPECT_EQ(wire.sent, c.sent) << static_cast<int>(c.flags);
  }
}

TEST(Chord, NothingIsPressedTwiceOrReleasedUnpressedAndTheRestComesUpInReverse) {
  Wire wire;
  Chord<int> chord(wire.send());
  ASSERT_TRUE(chord.post(kCodes, true, kShortcutModifier));
  ASSERT_TRUE(chord.post(kCodes, true, kShortcutModifier | kShiftModifier));  // Control stays
  ASSERT_TRUE(chord.release(99));
  chord.release_all();
  EXPECT_EQ(wire.sent, (std::vector<std::string>{"+29", "+47", "+42", "-42", "-47", "-29"}));
  EXPECT_FALSE(chord.is_down(29));
}

// A failed press stops the chord. Tracked when sent, the refused key is not
// released at the end; tracked before sending, it is, since its press may
// have arrived.
TEST(Chord, AFailedEventStopsTheChordAndIsReleasedAtTheEndOnlyWhenTrackedBeforeSending) {
  const struct {
    Chord<int>::Track track;
    std::vector<std::string> sent;
  } cases[] = {
      {Chord<int>::Track::kWhenSent, {"+29", "+47", "-29"}},
      {Chord<int>::Track::kBeforeSending, {"+29", "+47", "-47", "-29"}},
  };
  for (const auto& c : cases) {
    Wire wire;
    wire.refuse = 47;
    Chord<int> chord(wire.send(), c.track);
    auto r = chord.post(kCodes, true, kShortcutModifier);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "refused");
    chord.release_all();
    EXPECT_EQ(wire.sent, c.sent);
  }
}

}  // namespace
}  // namespace tavrin::platform
