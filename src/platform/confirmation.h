// A question to the user in a dialog modal to a window, answered later:
// the event loop keeps running while it is open.
//
// Threads: main thread only; `done` is called once, on the main thread.
// The backend is platform/gtk's; platform/fake has a scripted one.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"

namespace tavrin::platform {

struct Question {
  std::string text;  // plain text, never markup
  std::string accept_label;
  std::string cancel_label;
};

class Confirmation {
 public:
  virtual ~Confirmation() = default;
  // `parent` is the window's Window::native_handle(). `done(true)` only when
  // the user accepts; cancel or closing the dialog give false. Error: the
  // dialog could not be shown (`done` is then never called).
  virtual Status ask(void* parent, const Question& question, std::function<void(bool)> done) = 0;
};

}  // namespace tavrin::platform
