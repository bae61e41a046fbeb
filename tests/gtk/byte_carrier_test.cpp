// The native end of the pages' byte transfers, fed the user messages a web
// process would send: what waits for its call is bounded in bytes, and let
// go when its wait is over even when nothing else arrives.
#include "platform/gtk/byte_carrier.h"

#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/gtk/sealed_bytes.h"

namespace tavrin::platform::gtk {
namespace {

// A transfer as the page extension sends it: a sealed memory file of
// `size` bytes, each the byte `fill`.
WebKitUserMessage* transfer(uint64_t id, size_t size, uint8_t fill) {
  std::string error;
  sealed::Fd fd = sealed::make(std::vector<uint8_t>(size, fill), error);
  EXPECT_TRUE(fd) << error;
  int raw = fd.release();
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&raw, 1);
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
      sealed::kMessage, g_variant_new(sealed::kParams, guint64{id}, guint64{size}), fds);
  g_object_unref(fds);
  return WEBKIT_USER_MESSAGE(g_object_ref_sink(message));
}

bool receive(ByteCarrier& carrier, uint64_t id, size_t size, uint8_t fill = 7) {
  WebKitUserMessage* message = transfer(id, size, fill);
  const bool taken = carrier.receive("main", message);
  g_object_unref(message);
  return taken;
}

// Runs the default main context until `done` or `limit` has passed.
template <typename Done>
void run_until(Done done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(5000);
  }
}

TEST(ByteCarrier, TransfersWaitingForTheirCallsHoldAtMostTheirBound) {
  ByteCarrier carrier(1000, 60000);
  // Each is kept while the total stays within 1000 bytes; one more that
  // would pass it is dropped, and the ones kept are untouched.
  const struct {
    uint64_t id;
    size_t size;
    uint64_t waiting_after;
  } steps[] = {{1, 600, 600}, {2, 400, 1000}, {3, 1, 1000}, {4, 1000, 1000}};
  for (const auto& step : steps) {
    EXPECT_TRUE(receive(carrier, step.id, step.size)) << "transfer " << step.id;
    EXPECT_EQ(carrier.waiting_bytes(), step.waiting_after) << "transfer " << step.id;
  }
  EXPECT_FALSE(carrier.take("main", 3));
  EXPECT_FALSE(carrier.take("main", 4));
  auto first = carrier.take("main", 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::vector<uint8_t>(600, 7));
  // What a call took no longer counts.
  EXPECT_EQ(carrier.waiting_bytes(), 400u);
  EXPECT_TRUE(receive(carrier, 5, 600, 9));
  EXPECT_EQ(carrier.take("main", 5), std::vector<uint8_t>(600, 9));
}

TEST(ByteCarrier, ATransferNobodyTakesIsLetGoWhenItsWaitIsOverWithoutAnotherArriving) {
  ByteCarrier carrier(1 << 20, 300);
  ASSERT_TRUE(receive(carrier, 1, 4096));
  ASSERT_TRUE(receive(carrier, 2, 4096));
  EXPECT_EQ(carrier.waiting_bytes(), 8192u);
  const auto arrived = std::chrono::steady_clock::now();
  run_until([&] { return carrier.waiting_bytes() == 0; }, std::chrono::seconds(10));
  const auto held = std::chrono::steady_clock::now() - arrived;
  EXPECT_EQ(carrier.waiting_bytes(), 0u);
  EXPECT_GE(held, std::chrono::milliseconds(290));
  EXPECT_LT(held, std::chrono::seconds(5));
  EXPECT_FALSE(carrier.take("main", 1));
  EXPECT_FALSE(carrier.take("main", 2));
}

}  // namespace
}  // namespace tavrin::platform::gtk
