// The native end of the page extension's byte transfers (sealed_bytes.h):
// bytes a page sends ahead of the call that names them, kept until the call
// takes them, and bytes sent to a page ahead of the answer that names them.
// Main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/gtk/sealed_bytes.h"

namespace tavrin::platform::gtk {

class ByteCarrier {
 public:
  // Transfers waiting for their calls hold at most `max_waiting_bytes` in
  // all, and each is let go `wait_ms` after it arrived, whatever comes next.
  explicit ByteCarrier(uint64_t max_waiting_bytes = sealed::kMaxBytes,
                       unsigned wait_ms = sealed::kWaitMs);
  ~ByteCarrier();
  ByteCarrier(const ByteCarrier&) = delete;
  ByteCarrier& operator=(const ByteCarrier&) = delete;

  // A user message from the page of window `window`. A transfer is kept
  // for its call and true returned; a transfer that is malformed, not
  // sealed, of another size than it says, or more than the waiting ones
  // may still hold, is dropped with a line on stderr (also true). Any other
  // message is not the carrier's: false.
  bool receive(std::string_view window, WebKitUserMessage* message);
  // Takes the bytes of transfer `id` of `window` out; nullopt while they
  // have not arrived, or after they were let go.
  std::optional<std::vector<uint8_t>> take(std::string_view window, uint64_t id);
  // Sends `bytes` to the page of `view` as a sealed memory file; the id its
  // answer names them by.
  Result<uint64_t> send(WebKitWebView* view, std::span<const uint8_t> bytes);
  // The bytes the transfers waiting for their calls hold.
  uint64_t waiting_bytes() const { return waiting_bytes_; }

 private:
  struct Arrived {
    std::vector<uint8_t> bytes;
    gint64 at_us = 0;
  };
  using Key = std::pair<std::string, uint64_t>;  // window, id
  void let_go(std::map<Key, Arrived>::iterator it);
  // Lets go of the transfers older than the wait, and arms the timer for
  // the next one that will be.
  void expire();
  static gboolean on_timer(gpointer self);

  const uint64_t max_waiting_bytes_;
  const unsigned wait_ms_;
  std::map<Key, Arrived> arrived_;
  uint64_t waiting_bytes_ = 0;
  guint timer_ = 0;
  uint64_t next_id_ = 0;
};

}  // namespace tavrin::platform::gtk
