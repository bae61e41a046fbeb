// Driving the probe window (probe_window.cpp) from a test or benchmark that
// runs GTK on its main thread: child processes with pipes, stopped by their
// pid, and waits that keep this process's main loop running (the probe asks
// this process for the clipboard while it pastes).
#pragma once

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::probe {

using namespace std::chrono_literals;

// How long a wait for something that must happen may take: generous, since
// a loaded machine can hold a process off the processor for seconds, and a
// wait ends as soon as its condition holds.
inline constexpr std::chrono::milliseconds kPatience = 60s;

// Runs this process's main loop until `done` or the time-out; true if done.
inline bool spin_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(1000);
  }
  return true;
}

// A child process with its standard output (and optionally input) piped.
class Child {
 public:
  explicit Child(std::vector<std::string> argv, bool with_stdin = false) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(
            nullptr, args.data(), nullptr,
            static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH), nullptr,
            nullptr, &pid_, with_stdin ? &in_ : nullptr, &out_, nullptr, &error)) {
      error_ = "spawn " + argv[0] + ": " + error->message;
      g_error_free(error);
      pid_ = 0;
      return;
    }
    fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) | O_NONBLOCK);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  GPid pid() const { return pid_; }

  // Takes in what the child wrote; complete lines go to lines().
  void poll() {
    std::array<char, 4096> buf;
    ssize_t n;
    while (out_ >= 0 && (n = read(out_, buf.data(), buf.size())) > 0) {
      pending_.append(buf.data(), static_cast<size_t>(n));
      raw_.append(buf.data(), static_cast<size_t>(n));
    }
    for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      lines_.push_back(pending_.substr(0, nl));
      pending_.erase(0, nl + 1);
    }
  }
  bool exited() {
    if (!exited_ && pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) exited_ = true;
    return exited_ || pid_ <= 0;
  }
  bool send(const std::string& line) {
    const std::string text = line + "\n";
    return in_ >= 0 && write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  const std::vector<std::string>& lines() const { return lines_; }
  const std::string& raw() const { return raw_; }

 private:
  GPid pid_ = 0;
  int in_ = -1;
  int out_ = -1;
  bool exited_ = false;
  std::string error_;
  std::string pending_;
  std::string raw_;
  std::vector<std::string> lines_;
};

// Runs a command to its end while serving the main loop; its standard
// output, or nothing when it did not end in time.
inline std::optional<std::string> run_serving(std::vector<std::string> argv) {
  Child child(std::move(argv));
  if (!child.started()) return std::nullopt;
  if (!spin_until([&] {
        child.poll();
        return child.exited();
      }))
    return std::nullopt;
  child.poll();
  return child.raw();
}

// The probe window: started, and given the keyboard focus by start() and
// focus().
class Probe {
 public:
  // Empty on success, else what went wrong.
  std::string start(const std::string& path, const std::string& title) {
    child_ = std::make_unique<Child>(std::vector<std::string>{path, title}, true);
    if (!child_->started()) return child_->error();
    if (!wait_line([](const std::string& l) { return l.starts_with("READY "); }))
      return "the probe window did not appear";
    for (const auto& l : child_->lines())
      if (l.starts_with("READY ")) xid_ = l.substr(6, l.find(' ', 6) - 6);
    return focus();
  }

  // Gives the window the keyboard focus. Empty on success, else what went
  // wrong.
  std::string focus() {
    if (!run_serving({"xdotool", "windowfocus", "--sync", xid_})) return "xdotool did not end";
    if (!wait_line([](const std::string& l) { return l == "ACTIVE"; }))
      return "the probe window did not become active";
    return "";
  }

  // Waits for a line after those seen by the previous wait.
  bool wait_line(const std::function<bool(const std::string&)>& match,
                 std::chrono::milliseconds timeout = kPatience) {
    return spin_until(
        [&] {
          child_->poll();
          for (; seen_ < child_->lines().size(); ++seen_)
            if (match(child_->lines()[seen_])) {
              ++seen_;
              return true;
            }
          return false;
        },
        timeout);
  }
  bool wait_text(const std::string& text, std::chrono::milliseconds timeout = kPatience) {
    return wait_line([&](const std::string& l) { return l == "TEXT:" + text; }, timeout);
  }
  // The entry's content as last reported, or "<none>".
  std::string last_text() {
    child_->poll();
    std::string text = "<none>";
    for (const auto& l : child_->lines())
      if (l.starts_with("TEXT:")) text = l.substr(5);
    return text;
  }
  bool send(const std::string& line) { return child_->send(line); }
  GPid pid() const { return child_->pid(); }

 private:
  std::unique_ptr<Child> child_;
  std::string xid_;
  size_t seen_ = 0;
};

}  // namespace tavrin::probe
