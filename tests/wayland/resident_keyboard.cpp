// Holds one virtual keyboard on the compositor's seat until SIGTERM or
// SIGINT, as a desktop's physical keyboard is there all along: without one a
// headless seat has a keyboard only while a key source lives, and clients
// lose the focus and the first key each time one comes. Prints "READY" once
// the keyboard is there.
#include <signal.h>

#include <cstdio>

#include "platform/wayland/virtual_keyboard.h"

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  auto keys = tavrin::platform::wayland::make_virtual_keyboard_keys();
  if (!keys) {
    std::fputs("the compositor offers no virtual keyboard\n", stderr);
    return 1;
  }
  auto source = keys->create_source();
  if (!source) {
    std::fprintf(stderr, "%s\n", source.error().c_str());
    return 1;
  }
  std::puts("READY");
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
