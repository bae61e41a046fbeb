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
    EXPECT_EQ(to_string(*v), c.text);
  }
}

TEST(SemVer, RejectsInvalidVersions) {
  const char* cases[] = {"",       "2",         "2.0",     "2.0.0.0",   "02.0.0",
                         "2.0.0-", "2.0.0-01",  "2.0.0+",  "2.0.0-a..b", "v2.0.0",
                         "2.0.x",  "2.0.0-a_b", " 2.0.0",  "2..0",      "18446744073709551616.0.0"};
  for (const char* text : cases) {
    auto v = parse_semver(text);
    ASSERT_FALSE(v) << text;
    EXPECT_NE(v.error().find(std::string("invalid version \"") + text + "\""), std::string::npos)
        << v.error();
  }
}

}  // namespace
}  // namespace tavrin::config
