// Time from the client's exec to its main window mapped on the X display,
// and the CPU time its main thread spent until then (the scheduler's count:
// steadier than the wall clock on a busy machine), over a first start (the
// data directory as the caller gives it, fresh) and
// RUNS - 1 warm starts after it. Each start is ended with SIGTERM and waited
// for, and the next one comes 1.5 s later. Prints one JSON line.
//
//   tavrin_bench_window_map RUNS CLIENT [ARGS...]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::optional<long> window_pid(Display* display, Window window) {
  static const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, left = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                         &items, &left, &data) != Success)
    return std::nullopt;
  std::optional<long> pid;
  if (data != nullptr && items == 1 && format == 32) pid = *reinterpret_cast<long*>(data);
  if (data != nullptr) XFree(data);
  return pid;
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }

// Milliseconds the thread `pid` of process `pid` has run on a CPU.
double main_thread_cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/schedstat");
  double ns = 0;
  in >> ns;
  return ns / 1e6;
}

struct Start {
  double wall_ms;
  double cpu_ms;
};

// The first top-level window of the child mapped: when, and the CPU time of
// the child's main thread by then; nullopt when none maps within 60 s.
std::optional<Start> one_start(Display* display, char** argv) {
  const auto started = Clock::now();
  const pid_t child = fork();
  if (child == 0) {
    execv(argv[0], argv);
    std::perror("exec");
    _exit(127);
  }
  std::optional<Start> mapped;
  const int fd = ConnectionNumber(display);
  while (!mapped && Clock::now() - started < std::chrono::seconds(60)) {
    while (!mapped && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type != MapNotify) continue;
      if (window_pid(display, event.xmap.window) != child) continue;
      mapped = Start{std::chrono::duration<double, std::milli>(Clock::now() - started).count(),
                     main_thread_cpu_ms(child)};
    }
    pollfd p{fd, POLLIN, 0};
    if (!mapped) poll(&p, 1, 5);
  }
  kill(child, SIGTERM);
  int status = 0;
  waitpid(child, &status, 0);
  // Its web processes end after it: the next start must not share the CPU
  // with them.
  usleep(1500 * 1000);
  return mapped;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s RUNS CLIENT [ARGS...]\n", argv[0]);
    return 2;
  }
  const int runs = std::max(2, std::atoi(argv[1]));
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  XSetErrorHandler(ignore_errors);
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, False);

  std::vector<double> warm, warm_cpu;
  Start first{};
  for (int i = 0; i < runs; ++i) {
    auto start = one_start(display, argv + 2);
    if (!start) {
      std::fprintf(stderr, "start %d: no window mapped within 60 s\n", i + 1);
      return 1;
    }
    if (i == 0) {
      first = *start;
    } else {
      warm.push_back(start->wall_ms);
      warm_cpu.push_back(start->cpu_ms);
    }
  }
  std::sort(warm.begin(), warm.end());
  std::sort(warm_cpu.begin(), warm_cpu.end());
  std::printf(
      "{\"exec_to_main_window_mapped_ms\":{\"first_start\":%.0f,\"warm_median\":%.0f,"
      "\"warm_min\":%.0f,\"warm_max\":%.0f,\"warm_runs\":%zu},"
      "\"main_thread_cpu_until_mapped_ms\":{\"first_start\":%.0f,\"warm_median\":%.0f,"
      "\"warm_min\":%.0f,\"warm_max\":%.0f}}\n",
      first.wall_ms, warm[warm.size() / 2], warm.front(), warm.back(), warm.size(), first.cpu_ms,
      warm_cpu[warm_cpu.size() / 2], warm_cpu.front(), warm_cpu.back());
  XCloseDisplay(display);
  return 0;
}
