/*
 * Checks which windows may call which operations. Window labels are matched by glob patterns,
 * operation names by exact comparison, and a request passes only if one capability covers both.
 * The pattern tests pair validate_glob, which explains what is malformed, with glob_match, which
 * has to refuse such patterns by itself.
 */
#include "platform/framework/permissions.h"

#include <gtest/gtest.h>

namespace tavrin::platform {
namespace {

TEST(Glob, MatchesWholeLabels) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // A pattern has to cover the whole label, and a star may stand for nothing. Classes can join
  // several ranges: [a-cx-z] takes y from the second range but not d, which lies in neither.
  const Case cases[] = {
      {"main", "main", true},
      {"main", "main2", false},  // whole label, not a prefix
      {"main", "xmain", false},
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "overlay", true},
      {"over*", "overlay", true},
      {"*lay", "overlay", true},
      {"*a*a*", "banana", true},
      {"*a*a*a*a", "banana", false},  // needs four a's
      {"o*l*y", "overlay", true},
      {"o*l*z", "overlay", false},
      {"**", "x", true},
      {"?", "", false},
      {"?", "a", true},
      {"???", "abcd", false},
      {"ch?p", "chip", true},
      {"[abc]hip", "chip", true},
      {"[abc]hip", "dhip", false},
      {"[a-z]", "m", true},
      {"[a-z]", "M", false},
      {"[a-cx-z]", "y", true},
      {"[a-cx-z]", "d", false},
      {"[!x]", "y", true},
      {"[!x]", "x", false},
      {"[^x]", "x", false},
      {"[!a-z]", "5", true},
      {"[]]", "]", true},    // `]` first is a member
      {"[!]]", "]", false},  // ...also after the negation
      {"[a-]", "-", true},   // `-` before `]` is a member
      {"[*]", "*", true},    // no wildcards inside a class
      {"[*]", "a", false},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"\\[x", "[x", true},
      {"w-[0-9]*", "w-7-left", true},
      {"w-[0-9]*", "w-x", false},
  };
  for (const auto& c : cases) {
    // Validated first, so that an expected mismatch cannot come from a pattern that is merely
    // malformed.
    ASSERT_TRUE(validate_glob(c.pattern)) << c.pattern;
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  }
}

TEST(Glob, ReportsMalformedPatterns) {
  struct Case {
    const char* pattern;
    const char* error;
  };
  // In [z-a] the range runs backwards, and the last pattern ends in a backslash with nothing left
  // to escape.
  const Case cases[] = {
      {"[", "unterminated character class"},    {"main[", "unterminated character class"},
      {"[abc", "unterminated character class"}, {"[!", "unterminated character class"},
      {"[]", "unterminated character class"},  // `]` right after `[` is a member
      {"[a\\", "unterminated character class"}, {"[z-a]", "inverted range `z-a`"},
      {"a\\", "dangling escape at the end"},
  };
  for (const auto& c : cases) {
    auto r = validate_glob(c.pattern);
    ASSERT_FALSE(r) << c.pattern;
    EXPECT_EQ(r.error(), c.error) << c.pattern;
    // A malformed pattern never grants anything, not even to a label that
    // equals the pattern text.
    EXPECT_FALSE(glob_match(c.pattern, c.pattern)) << c.pattern;
  }
}

TEST(Permissions, AllowsOnlyListedOperationsForMatchingWindows) {
  // Each entry lists window patterns first and then the operations granted to the windows they
  // match.
  const std::vector<Capability> caps = {
      {{"main", "overlay"}, {"window.show", "event.emit"}},
      {{"tool-*"}, {"process.exit"}},
      {{"["}, {"window.close"}},  // malformed: grants nothing
  };
  struct Case {
    const char* window;
    const char* op;
    bool allowed;
  };
  // Grants do not mix between entries: process.exit is listed for tool-* only, so main is refused
  // although it has a capability of its own.
  const Case cases[] = {
      {"main", "window.show", true},
      {"overlay", "event.emit", true},
      {"chip", "window.show", false},
      {"main", "window.hide", false},
      {"main", "window.sho", false},  // exact names only
      {"main", "window.show ", false},
      {"main", "process.exit", false},  // capability of other windows
      {"tool-1", "process.exit", true},
      {"tool-1", "window.show", false},
      {"[", "window.close", false},
      {"main", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_allowed(caps, c.window, c.op), c.allowed) << c.window << " " << c.op;
  // With no capabilities at all the answer is no, so access has to be granted explicitly.
  EXPECT_FALSE(is_allowed({}, "main", "window.show"));
}

}  // namespace
}  // namespace tavrin::platform
