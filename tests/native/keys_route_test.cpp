/*
 * Checks the route that picks one keystroke path out of an ordered list each time a source is
 * created. Every candidate has a name, a key backend and a test of whether it applies; the fakes
 * count sources and posts, which shows where the events went. A path that applies but cannot make
 * a source is passed over, and its error is reported only if no later path succeeds. The last test
 * runs a whole paste over a route on which nothing applies.
 */
#include "platform/routes/keys_route.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "inject/paste.h"
#include "platform/fake/fake_clipboard.h"
#include "platform/fake/fake_clock.h"
#include "platform/fake/fake_keys.h"

namespace tavrin::platform {
namespace {

using fake::FakeKeys;

struct Path {
  std::string name;
  bool applies;
  // Becomes the fake's create_error; when empty, the path makes a source.
  std::optional<std::string> create_error;
};

struct Case {
  const char* what;
  std::vector<Path> paths;
  int chosen;  // index of the path whose keys get the events, -1: none
  // Expected only when chosen is -1. Paths that applied and failed are listed as "name: error",
  // joined by "; ", and paths that did not apply are left out.
  std::string error;
};

TEST(KeysRoute, TheFirstApplyingPathThatMakesASourceGetsTheEvents) {
  const Case cases[] = {
      {"X11 target first", {{"XTest", true, {}}, {"desktop portal", true, {}}}, 0, ""},
      {"native target", {{"XTest", false, {}}, {"desktop portal", true, {}}}, 1, ""},
      {"portal missing, next path",
       {{"XTest", false, {}},
        {"desktop portal", true, "no session"},
        {"virtual keyboard", true, {}}},
       2,
       ""},
      {"nothing applies",
       {{"XTest", false, {}}, {"desktop portal", false, {}}},
       -1,
       "no keystroke path reaches the focused window"},
      {"every applying path fails",
       {{"XTest", false, {}},
        {"desktop portal", true, "refused"},
        {"virtual keyboard", true, "gone"}},
       -1,
       "desktop portal: refused; virtual keyboard: gone"},
  };
  for (const auto& c : cases) {
    std::vector<std::shared_ptr<FakeKeys>> keys;
    std::vector<KeysCandidate> candidates;
    // Counts the questions put to each path. The lambdas below hold a reference to it, so it is
    // declared before the route that keeps them.
    std::vector<int> asked(c.paths.size(), 0);
    for (size_t i = 0; i < c.paths.size(); ++i) {
      auto k = std::make_shared<FakeKeys>();
      k->create_error = c.paths[i].create_error;
      keys.push_back(k);
      const bool applies = c.paths[i].applies;
      // The index and the answer are captured by value because both are gone when the route asks,
      // after this loop.
      candidates.push_back({c.paths[i].name, k, [&asked, i, applies] {
                              ++asked[i];
                              return applies;
                            }});
    }
    auto route = make_keys_route(std::move(candidates));
    auto source = route->create_source();
    if (c.chosen < 0) {
      ASSERT_FALSE(source) << c.what;
      EXPECT_EQ(source.error(), c.error) << c.what;
    } else {
      ASSERT_TRUE(source) << c.what << ": " << source.error();
      ASSERT_TRUE((*source)->post(Key::kV, true, kShortcutModifier));
      ASSERT_TRUE((*source)->post(Key::kV, false, kShortcutModifier));
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      // The press and the release above make two posts on the chosen path; a path that failed or
      // did not apply must have none.
      EXPECT_EQ(keys[i]->posts, static_cast<int>(i) == c.chosen ? 2 : 0) << c.what << " " << i;
      // Paths after the chosen one are not even asked.
      if (c.chosen >= 0 && static_cast<int>(i) > c.chosen) {
        EXPECT_EQ(asked[i], 0) << c.what;
      }
    }
  }
}

TEST(KeysRoute, PathsAreChosenAgainForEverySource) {
  bool x11_target = true;
  auto xtest = std::make_shared<FakeKeys>();
  auto portal = std::make_shared<FakeKeys>();
  // The portal has no test of its own, and a null one counts as applying. The lambda reads
  // x11_target by reference, so the change below reaches the route already built.
  auto route = make_keys_route(
      {{"XTest", xtest, [&] { return x11_target; }}, {"desktop portal", portal, nullptr}});
  ASSERT_TRUE(route->create_source());
  x11_target = false;
  ASSERT_TRUE(route->create_source());
  // One source each: the first call stopped at XTest, and the second asked again and moved on.
  EXPECT_EQ(xtest->sources, 1);
  EXPECT_EQ(portal->sources, 1);
}

TEST(KeysRoute, APasteWithNoPathFailsAndLeavesTheTextOnTheClipboard) {
  fake::FakeClock clock;
  fake::FakeClipboard clipboard;
  auto route = make_keys_route({{"XTest", std::make_shared<FakeKeys>(), [] { return false; }}});
  auto pasted = inject::paste_text(clipboard, *route, clock, "hello");
  ASSERT_FALSE(pasted);
  // The route's own reason does not come through; paste_text answers this fixed text for any
  // source it cannot get.
  EXPECT_EQ(pasted.error(), "CGEventSource::new failed");
  EXPECT_EQ(clipboard.content, "hello");
}

}  // namespace
}  // namespace tavrin::platform
