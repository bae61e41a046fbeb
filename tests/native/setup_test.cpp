/*
 * Checks that start-up steps run in order until one fails, that the real sequence has its ticker
 * in place, and that the ticker emits its event periodically.
 */
#include "startup/setup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/fake/fake_app.h"
#include "shell/pending_ticker.h"
#include "testing/fake_context.h"

namespace tavrin {
namespace {

using platform::fake::FakeApp;

// The steps are plain functions and cannot capture, so they reach the running test's vector
// through this pointer. It must be set before they run.
std::vector<std::string>* g_trace = nullptr;  // test-only trace of the steps run

Status ok_a(Context&) {
  g_trace->push_back("a");
  return {};
}
Status ok_b(Context&) {
  g_trace->push_back("b");
  return {};
}
Status fails(Context&) {
  g_trace->push_back("fails");
  return Err("window build failed");
}

TEST(Setup, StepsRunInOrderAndTheFirstErrorStopsTheSequence) {
  std::vector<std::string> trace;
  g_trace = &trace;
  fakes::FakeContext fx;
  const SetupStep steps[] = {{"one", ok_a}, {"two", fails}, {"three", ok_b}};
  auto r = run_setup(fx.context(), steps);
  ASSERT_FALSE(r);
  // The step's name is put before its error, which tells which step failed.
  EXPECT_EQ(r.error(), "two: window build failed");
  EXPECT_EQ(trace, (std::vector<std::string>{"a", "fails"}));

  trace.clear();
  const SetupStep good[] = {{"one", ok_a}, {"two", ok_b}};
  EXPECT_TRUE(run_setup(fx.context(), good));
  EXPECT_EQ(trace, (std::vector<std::string>{"a", "b"}));
  // The vector it points to ends with this test.
  g_trace = nullptr;
}

TEST(Setup, TheSequenceHasNineStepsWithThePendingTickerEighth) {
  auto steps = setup_steps();
  ASSERT_EQ(steps.size(), 9u);
  EXPECT_EQ(steps[7].run, &start_pending_ticker);
  EXPECT_EQ(steps[7].name, "start the pending ticker");
}

TEST(PendingTicker, EmitsNullPendingTickToEveryWindowOncePerPeriod) {
  FakeApp app;
  {
    // The inner scope destroys the ticker before the events are examined.
    auto ticker = PendingTicker::start(app, std::chrono::milliseconds(20));
    ASSERT_TRUE(ticker);
    // Three ticks need about 60 ms; the ten seconds only bound the wait on a slow machine.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (app.events().size() < 3 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto events = app.events();
  // More ticks may arrive before the ticker stops, so the count is a minimum.
  ASSERT_GE(events.size(), 3u);
  for (const auto& e : events) {
    EXPECT_EQ(e.event, "pending-tick");
    EXPECT_EQ(e.payload, "null");
    EXPECT_EQ(e.target, "");  // to every window
  }
}

}  // namespace
}  // namespace tavrin
