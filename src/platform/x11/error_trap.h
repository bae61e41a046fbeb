// Catches the X errors of a run of requests on one connection.
//
// Threads: main thread only.
#pragma once

#include <X11/Xlib.h>

namespace tavrin::platform::x11 {

// Errors of the requests made between its construction and check(); X error
// handlers are per process, so the previous one is put back at once.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* d) : display_(d) {
    XSync(display_, False);
    code_ = 0;
    previous_ = XSetErrorHandler(&ErrorTrap::on_error);
  }
  ~ErrorTrap() { XSetErrorHandler(previous_); }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // The first error code, 0 when none.
  int check() {
    XSync(display_, False);
    return code_;
  }

 private:
  static int on_error(Display*, XErrorEvent* e) {
    if (code_ == 0) code_ = e->error_code;
    return 0;
  }
  static inline int code_ = 0;
  Display* display_;
  XErrorHandler previous_;
};

}  // namespace tavrin::platform::x11
