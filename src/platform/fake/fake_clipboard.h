// Scripted clipboard for unit tests: the content as a plain value, failures
// injectable per operation, and a hook run before every read (where a test
// plays another program that writes to the clipboard).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/clipboard.h"

namespace tavrin::platform::fake {

class FakeClipboard final : public Clipboard {
 public:
  Result<std::unique_ptr<ClipboardSession>> open() override;

  std::optional<std::string> content;
  std::optional<std::string> primary;
  std::optional<std::string> primary_error;
  std::optional<std::string> open_error;
  std::optional<std::string> set_error;
  std::optional<std::string> read_error;
  std::function<void(FakeClipboard&)> before_read;
  int sets = 0;
  int primary_sets = 0;
  int reads = 0;
  int open_sessions = 0;  // sessions not yet let go of
};

}  // namespace tavrin::platform::fake
