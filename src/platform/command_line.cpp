/*
 * Reads the process's own details from /proc, and moves the arguments out of argv. The strings are
 * copied before they are zeroed, so the returned vector is the copy to keep.
 */
#include "platform/command_line.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace tavrin::platform {

std::vector<std::string> command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    // Adjacent zero bytes give empty entries: "app\0\0\0", left once a one-letter argument is
    // wiped, yields "app", "", "".
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::vector<std::string> take_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
    std::memset(argv[i], 0, args.back().size());
  }
  return args;
}

std::string executable_path() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  // readlink adds no terminator and cuts silently, so a full buffer counts as failure.
  if (n <= 0 || static_cast<size_t>(n) >= path.size()) return {};
  path.resize(static_cast<size_t>(n));
  return path;
}

}  // namespace tavrin::platform
