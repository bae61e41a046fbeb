// Owning handles of the Wayland backends: the connection, its proxies and
// file descriptors.
//
// Threads: main thread only.
#pragma once

#include <unistd.h>
#include <wayland-client.h>

#include <memory>
#include <utility>

namespace tavrin::platform::wayland {

// Disconnecting frees the connection, so proxies made on it must be destroyed before their
// DisplayPtr.
struct DisplayClose {
  void operator()(wl_display* d) const { wl_display_disconnect(d); }
};
struct RegistryDestroy {
  void operator()(wl_registry* r) const { wl_registry_destroy(r); }
};
struct SeatDestroy {
  void operator()(wl_seat* s) const { wl_seat_destroy(s); }
};

using DisplayPtr = std::unique_ptr<wl_display, DisplayClose>;
using RegistryPtr = std::unique_ptr<wl_registry, RegistryDestroy>;
using SeatPtr = std::unique_ptr<wl_seat, SeatDestroy>;

// Owns one descriptor; a negative value stands for none and is not closed.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  // Leaves -1 behind, so the moved-from object closes nothing.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // Assignment is ruled out, so a held descriptor cannot be overwritten without being closed.
  Fd& operator=(Fd&&) = delete;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace tavrin::platform::wayland
