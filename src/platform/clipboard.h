// The desktop clipboard, plain text only.
//
// Threads: main thread only. Reads never run a nested event loop and never
// wait on another application for long.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavrin::platform {

// An open clipboard; let go of when destroyed. The text set stays on the
// clipboard afterwards, served by this process while it runs.
class ClipboardSession {
 public:
  virtual ~ClipboardSession() = default;
  // Replaces the content with `utf8` as plain text. Error: the cause.
  virtual Status set_text(std::string_view utf8) = 0;
  // Offers `utf8` as the PRIMARY selection too (what X11 programs paste on
  // Shift+Insert or a middle click), served by this process until another
  // program selects something. Error: the cause.
  virtual Status set_primary_text(std::string_view utf8) = 0;
  // The current plain-text content. Error: the cause (no text, unreadable).
  virtual Result<std::string> read_text() = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Error: the cause (no display, no clipboard).
  virtual Result<std::unique_ptr<ClipboardSession>> open() = 0;
};

}  // namespace tavrin::platform
