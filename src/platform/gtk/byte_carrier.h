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

namespace tavrin::platform::gtk {

class ByteCarrier {
 public:
  // A user message from the page of window `window`. A transfer is kept
  // for its call and true returned; a transfer that is malformed, not
  // sealed or of another size than it says is dropped with a line on
  // stderr (also true). Any other message is not the carrier's: false.
  bool receive(std::string_view window, WebKitUserMessage* message);
  // Takes the bytes of transfer `id` of `window` out; nullopt while they
  // have not arrived. Transfers not taken within sealed::kWaitMs are let go.
  std::optional<std::vector<uint8_t>> take(std::string_view window, uint64_t id);
  // Sends `bytes` to the page of `view` as a sealed memory file; the id its
  // answer names them by.
  Result<uint64_t> send(WebKitWebView* view, std::span<const uint8_t> bytes);

 private:
  struct Arrived {
    std::vector<uint8_t> bytes;
    gint64 at_us = 0;
  };
  std::map<std::pair<std::string, uint64_t>, Arrived> arrived_;  // by window, id
  uint64_t next_id_ = 0;
};

}  // namespace tavrin::platform::gtk
