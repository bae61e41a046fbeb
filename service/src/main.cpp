// tavrin-service [--port N] [--db PATH] [--test-control] [--session-ttl SECONDS]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "server.h"

namespace {

// Picks the data directory from XDG_DATA_HOME, then HOME, then the current directory. A variable
// that is set but empty counts as unset.
std::string default_db_path() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    base = ".";
  }
  return (base / "tavrin-service" / "service.db").string();
}

bool parse_int(std::string_view text, long min, long max, long& out) {
  char* end = nullptr;
  std::string s(text);
  long v = std::strtol(s.c_str(), &end, 10);
  // strtol leaves end at the first character it can't use, so "80x" fails on *end. Empty text
  // would pass that test and needs its own. Overflow clamps to the limits of long, which the
  // callers' ranges exclude. On failure, out is left alone.
  if (s.empty() || *end != '\0' || v < min || v > max) return false;
  out = v;
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: tavrin-service [--port N] [--db PATH] [--test-control] "
               "[--session-ttl SECONDS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tavrin::service::Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // An option given last without its value matches no branch that needs one and ends in usage().
    bool has_value = i + 1 < argc;
    long v = 0;
    if (arg == "--port" && has_value) {
      if (!parse_int(argv[++i], 0, 65535, v)) return usage();
      opt.port = static_cast<int>(v);
    } else if (arg == "--db" && has_value) {
      opt.db_path = argv[++i];
    } else if (arg == "--session-ttl" && has_value) {
      if (!parse_int(argv[++i], 1, 10L * 365 * 24 * 3600, v)) return usage();
      opt.session_ttl_sec = v;
    } else if (arg == "--test-control") {
      opt.test_control = true;
    } else {
      return usage();
    }
  }
  if (opt.db_path.empty()) opt.db_path = default_db_path();
  std::error_code ec;
  auto dir = std::filesystem::path(opt.db_path).parent_path();
  // A bare file name such as service.db has an empty parent path, so there is no directory to
  // create.
  if (!dir.empty()) std::filesystem::create_directories(dir, ec);

  // Signals are taken by a waiting thread; every other thread has them blocked.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // New threads inherit the mask of their creator, so this must stay ahead of the first thread
  // started.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto service = tavrin::service::Service::create(opt);
  if (!service) {
    std::fprintf(stderr, "tavrin-service: %s\n", service.error().c_str());
    return 1;
  }
  auto port = (*service)->bind();
  if (!port) {
    std::fprintf(stderr, "tavrin-service: %s\n", port.error().c_str());
    return 1;
  }
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    (*service)->stop();
  });
  std::printf("listening on 127.0.0.1:%d\n", *port);
  // Stdout is block-buffered when it isn't a terminal; without the flush, a program waiting for
  // this line would not see it while the server runs.
  std::fflush(stdout);
  (*service)->run();
  // Wake the waiter when the server ended on its own.
  pthread_kill(waiter.native_handle(), SIGTERM);
  // The waiter holds references to main's locals and must end before they do. When run() returned
  // on its own, the wake-up signal also makes the waiter call stop(), so stop() has to cope with a
  // server that has already ended.
  waiter.join();
  return 0;
}
