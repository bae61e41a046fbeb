// Runs an operation that might block or grow without bound in a child
// process: a test of such an operation then fails instead of hanging or
// exhausting the machine. The child shares the parent's files (fork).
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>

namespace tavrin::testing_child {

// What `op` answered in the child, or "<blocked>" when it gave no answer
// within `limit`, or "<grew>" when the child's resident memory passed
// `max_rss_mib` first (the child is killed then).
inline std::string run_bounded(const std::function<std::string()>& op,
                               std::chrono::seconds limit = std::chrono::seconds(10),
                               long max_rss_mib = 1024) {
  int fds[2];
  if (::pipe(fds) != 0) return "<no pipe>";
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return "<no fork>";
  if (pid == 0) {
    ::close(fds[0]);
    const std::string answer = op();
    size_t done = 0;
    while (done < answer.size()) {
      const ssize_t n = ::write(fds[1], answer.data() + done, answer.size() - done);
      if (n <= 0) ::_exit(2);
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string answer;
  std::string outcome;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const long page_kib = ::sysconf(_SC_PAGESIZE) / 1024;
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char buf[4096];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n == 0) break;  // the child is done
      if (n > 0) answer.append(buf, static_cast<size_t>(n));
      continue;
    }
    long pages = 0, resident = 0;
    std::ifstream("/proc/" + std::to_string(pid) + "/statm") >> pages >> resident;
    if (resident * page_kib / 1024 > max_rss_mib) {
      outcome = "<grew>";
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      outcome = "<blocked>";
      break;
    }
  }
  if (!outcome.empty()) ::kill(pid, SIGKILL);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!outcome.empty()) return outcome;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed>";
  return answer;
}

}  // namespace tavrin::testing_child
