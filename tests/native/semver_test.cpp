/*
 * Checks the version parser, its formatter and the precedence comparison with tables of cases.
 * Valid texts must split into the expected parts and format back unchanged, invalid ones must fail
 * with a message that quotes them, and pairs must compare consistently in both directions.
 */
#include "config/semver.h"

#include <gtest/gtest.h>

namespace tavrin::config {
namespace {

TEST(SemVer, ParsesAndFormatsValidVersions) {
  struct Case {
    const char* text;
    uint64_t major, minor, patch;
    const char* pre;
    const char* build;
  };
  // An absent pre-release or build part is expected as an empty string. The last case is the
  // largest value a uint64_t holds.
  const Case cases[] = {
      {"2.0.0-75", 2, 0, 0, "75", ""},
      {"0.0.0", 0, 0, 0, "", ""},
      {"10.20.30", 10, 20, 30, "", ""},
      {"1.2.3-alpha.1+build.5", 1, 2, 3, "alpha.1", "build.5"},
      {"1.2.3+007", 1, 2, 3, "", "007"},  // build identifiers may have leading zeros
      {"1.0.0-0a.x-y", 1, 0, 0, "0a.x-y", ""},
      {"18446744073709551615.0.0", 18446744073709551615ull, 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    auto v = parse_semver(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->pre, c.pre) << c.text;
    EXPECT_EQ(v->build, c.build) << c.text;
    // Formatting must give back the exact input, so "1.2.3+007" keeps its zeros.
    EXPECT_EQ(to_string(*v), c.text);
  }
}

TEST(SemVer, RejectsInvalidVersions) {
  // The last text is one above the uint64_t maximum, so its major number must be refused instead
  // of wrapping to 0.
  const char* cases[] = {"",       "2",         "2.0",    "2.0.0.0",    "02.0.0",
                         "2.0.0-", "2.0.0-01",  "2.0.0+", "2.0.0-a..b", "v2.0.0",
                         "2.0.x",  "2.0.0-a_b", " 2.0.0", "2..0",       "18446744073709551616.0.0"};
  for (const char* text : cases) {
    auto v = parse_semver(text);
    ASSERT_FALSE(v) << text;
    // The closing quote is part of the search, so the message must hold the whole text and not
    // just its beginning; for the empty text that is two quotes in a row.
    EXPECT_NE(v.error().find(std::string("invalid version \"") + text + "\""), std::string::npos)
        << v.error();
  }
}

TEST(SemVer, ComparesByPrecedence) {
  // Each pair: lower, higher (or equal with `equal` set). Both directions are checked.
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // The pair beyond 64 bits has 20 nines against a 21-digit number. Compared as text, "9" would
  // rank above "1" and reverse the order, so such identifiers need a numeric comparison that does
  // not rely on a 64-bit integer.
  const Case cases[] = {
      {"1.0.0", "2.0.0", false},
      {"2.0.0", "2.1.0", false},
      {"2.1.0", "2.1.1", false},
      {"1.9.9", "1.10.0", false},    // numeric, not textual
      {"2.0.0-75", "2.0.0", false},  // a pre-release ranks below its release
      {"2.0.0-75", "2.0.1", false},
      {"2.0.0-9", "2.0.0-10", false},  // numeric identifiers numerically
      {"1.0.0-99999999999999999999", "1.0.0-100000000000000000000", false},  // beyond 64 bits
      {"1.0.0-alpha", "1.0.0-alpha.1", false},       // more identifiers rank higher
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", false},  // numeric below alphanumeric
      {"1.0.0-alpha.beta", "1.0.0-beta", false},
      {"1.0.0-beta.2", "1.0.0-beta.11", false},
      {"1.0.0-beta.11", "1.0.0-rc.1", false},
      {"1.0.0-RC", "1.0.0-rc", false},    // ASCII order
      {"1.0.0-a.b", "1.0.0-a-b", false},  // per identifier ("a" < "a-b"), not as one text
      {"1.0.0-rc.1", "1.0.0", false},
      {"2.0.0-75", "2.0.0-75+build.3", true},  // build metadata is ignored
      {"1.2.3+a", "1.2.3+b", true},
      {"1.2.3", "1.2.3", true},
  };
  for (const auto& c : cases) {
    auto a = parse_semver(c.a);
    auto b = parse_semver(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    // Swapping the arguments must flip the sign or keep the tie, which catches a comparison that
    // is right in one direction only.
    if (c.equal) {
      EXPECT_TRUE(compare(*a, *b) == 0) << c.a << " vs " << c.b;
      EXPECT_TRUE(compare(*b, *a) == 0) << c.b << " vs " << c.a;
    } else {
      EXPECT_TRUE(compare(*a, *b) < 0) << c.a << " < " << c.b;
      EXPECT_TRUE(compare(*b, *a) > 0) << c.b << " > " << c.a;
    }
  }
}

}  // namespace
}  // namespace tavrin::config
