// Byte arrays between the pages and the native side as sealed memory files:
// one file per transfer, passed beside the bridge's messages as a user
// message `kMessage` with the parameters (id, size) and the file's
// descriptor. Header-only: the page extension (a library of its own, loaded
// into the web process) and the backend share it. Any thread.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "base/os_error_text.h"
#include "base/unique_fd.h"

namespace tavrin::platform::gtk::sealed {

// The user message of one transfer, both ways.
inline constexpr char kMessage[] = "tavrin.bytes";
inline constexpr char kParams[] = "(tt)";  // id, size in bytes
// The largest transfer either side accepts.
inline constexpr uint64_t kMaxBytes = uint64_t{1} << 30;
// How long a call waits for its transfer, and a transfer for its call.
inline constexpr unsigned kWaitMs = 5000;
// Transfers kept at once for calls that have not claimed them yet.
inline constexpr size_t kMaxWaiting = 64;

inline constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

using Fd = UniqueFd;

// A sealed memory file holding `bytes`; on failure an invalid Fd and the
// reason in `error`.
inline Fd make(std::span<const uint8_t> bytes, std::string& error) {
  Fd fd(::memfd_create("tavrin-bytes", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) {
    error = std::string("memfd_create: ") + os_error_text(errno);
    return Fd();
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = std::string("write: ") + (n < 0 ? os_error_text(errno) : "no progress");
      return Fd();
    }
    done += static_cast<size_t>(n);
  }
  if (::fcntl(fd.get(), F_ADD_SEALS, kSeals | F_SEAL_SEAL) != 0) {
    error = std::string("seal: ") + os_error_text(errno);
    return Fd();
  }
  return fd;
}

// Why `fd` is not a sealed memory file of exactly `size` bytes (at most
// kMaxBytes) that nobody can change any more; empty when it is.
inline std::string check(int fd, uint64_t size) {
  if (size > kMaxBytes) return "too large (" + std::to_string(size) + " bytes)";
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::string("fstat: ") + os_error_text(errno);
  if (!S_ISREG(st.st_mode)) return "not a memory file";
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (seals & kSeals) != kSeals) return "not sealed";
  if (static_cast<uint64_t>(st.st_size) != size)
    return "holds " + std::to_string(st.st_size) + " bytes, not " + std::to_string(size);
  return {};
}

// Reads `out.size()` bytes from the start of `fd`; the reason on failure.
inline std::string read_all(int fd, std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string("read: ") + os_error_text(errno);
    if (n == 0) return "read: the file ended early";
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace tavrin::platform::gtk::sealed
