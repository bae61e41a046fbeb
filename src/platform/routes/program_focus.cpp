/*
 * Finds the class of the focused window by asking a chain of sources, each tried when the one
 * before it has no answer. The window system goes first; then the query for the focused pid, whose
 * answer program_name turns into a name by reading that process's directory. When the chain runs
 * out, the result is none.
 */
#include "platform/routes/program_focus.h"

#include <fstream>
#include <system_error>

namespace tavrin::platform {
namespace {

class ProgramFocus final : public InputFocus {
 public:
  ProgramFocus(std::shared_ptr<InputFocus> window_system,
               std::function<std::optional<int32_t>()> focused_pid, std::filesystem::path proc)
      : window_system_(std::move(window_system)),
        focused_pid_(std::move(focused_pid)),
        proc_(std::move(proc)) {}

  std::optional<WindowClass> focused_window_class() override {
    if (window_system_)
      if (auto known = window_system_->focused_window_class()) return known;
    // Calling an empty std::function throws, so a missing query ends here.
    if (!focused_pid_) return std::nullopt;
    const auto pid = focused_pid_();
    if (!pid || *pid <= 0) return std::nullopt;
    auto name = program_name(*pid, proc_);
    if (!name) return std::nullopt;
    return WindowClass{*name, *name};
  }

 private:
  std::shared_ptr<InputFocus> window_system_;
  std::function<std::optional<int32_t>()> focused_pid_;
  std::filesystem::path proc_;
};

}  // namespace

std::optional<std::string> program_name(int32_t pid, const std::filesystem::path& proc) {
  const auto dir = proc / std::to_string(pid);
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink(dir / "exe", ec);
  // The link may be unreadable, as for another user's process; comm is then the fallback.
  if (!ec && !exe.filename().empty()) {
    std::string name = exe.filename().string();
    // A replaced executable reads "NAME (deleted)".
    constexpr std::string_view kDeleted = " (deleted)";
    // "editor (deleted)" has 16 characters; taking off 10 leaves "editor".
    if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
    if (!name.empty()) return name;
  }
  // The kernel cuts comm to 15 characters, so a long name comes out shortened here.
  std::ifstream comm(dir / "comm");
  std::string name;
  if (!std::getline(comm, name) || name.empty()) return std::nullopt;
  return name;
}

std::shared_ptr<InputFocus> make_program_focus(std::shared_ptr<InputFocus> window_system,
                                               std::function<std::optional<int32_t>()> focused_pid,
                                               std::filesystem::path proc) {
  return std::make_shared<ProgramFocus>(std::move(window_system), std::move(focused_pid),
                                        std::move(proc));
}

}  // namespace tavrin::platform
