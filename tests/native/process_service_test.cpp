/*
 * Drives the process service against a fake app that records exits and restarts instead of
 * performing them. An answer has two layers: the outer optional says whether the service knows the
 * operation, the inner result whether it succeeded.
 */
#include "platform/framework/process_service.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_app.h"

namespace tavrin::platform {
namespace {

TEST(ProcessService, ExitPassesTheCodeAndRejectsBadOnes) {
  struct Case {
    const char* args;
    std::optional<int> status;  // nullopt: rejected
    const char* error;
  };
  // A missing or null code, or no arguments at all, means status 0. 2147483647 is the largest
  // 32-bit int, so one more is rejected, not wrapped to a negative status.
  const Case cases[] = {
      {R"({"code":3})", 3, ""},
      {R"({"code":-1})", -1, ""},
      {R"({})", 0, ""},
      {"null", 0, ""},
      {R"({"code":null})", 0, ""},
      {R"({"code":2147483647})", 2147483647, ""},
      {R"({"code":2147483648})", std::nullopt, "process: `code` must be an integer"},
      {R"({"code":18446744073709551615})", std::nullopt, "process: `code` must be an integer"},
      {R"({"code":1.5})", std::nullopt, "process: `code` must be an integer"},
      {R"({"code":"1"})", std::nullopt, "process: `code` must be an integer"},
      {"[1]", std::nullopt, "process: the arguments must be a JSON object"},
      {"{", std::nullopt, "process: the arguments must be a JSON object"},
  };
  for (const auto& c : cases) {
    fake::FakeApp app;
    auto service = make_process_service();
    ASSERT_EQ(service->name(), "process");
    auto out = service->handle(app, "exit", c.args, "main");
    ASSERT_TRUE(out.has_value()) << c.args;
    if (c.status) {
      ASSERT_TRUE(*out) << c.args << ": " << out->error();
      EXPECT_EQ(**out, "null");
      EXPECT_EQ(app.exit_status, c.status) << c.args;
    } else {
      ASSERT_FALSE(*out) << c.args;
      EXPECT_EQ(out->error(), c.error) << c.args;
      // A rejected call must leave the app running.
      EXPECT_FALSE(app.exit_status.has_value()) << c.args;
    }
  }
}

TEST(ProcessService, RestartsAndLeavesOtherOperationsToTheBridge) {
  fake::FakeApp app;
  auto service = make_process_service();
  auto out = service->handle(app, "restart", "{}", "main");
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(*out);
  EXPECT_EQ(**out, "null");
  EXPECT_EQ(app.restarts, 1);
  EXPECT_FALSE(app.exit_status.has_value());

  // Unknown operations give an empty optional, not an error, so that the caller can tell them from
  // failures. The restart count stays at 1.
  EXPECT_FALSE(service->handle(app, "relaunch", "{}", "main").has_value());
  EXPECT_FALSE(service->handle(app, "", "{}", "main").has_value());
  EXPECT_EQ(app.restarts, 1);
}

}  // namespace
}  // namespace tavrin::platform
