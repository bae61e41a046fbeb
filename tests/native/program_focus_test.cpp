/*
 * Checks how the focused window gets a class: from the window system when it answers, otherwise
 * from the name of the focused process, looked up in a proc-style directory. The fixture builds
 * such a directory, so names are tested without real processes, while the window-system test looks
 * up its own pid in the real /proc. The last test carries the found class on into a paste and
 * compares the logged key events.
 */
#include "platform/routes/program_focus.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "inject/paste.h"
#include "platform/fake/fake_clipboard.h"
#include "platform/fake/fake_clock.h"
#include "platform/fake/fake_input_focus.h"
#include "platform/fake/fake_keys.h"

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;

// A /proc of its own: process 10 runs a deleted gnome-terminal-server, 11
// has only a comm, 12 nothing.
class ProgramFocusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proc_ = fs::temp_directory_path() / ("tavrin-proc-" + std::to_string(::getpid()));
    // A leftover directory from an earlier process with the same pid would make create_symlink
    // throw.
    fs::remove_all(proc_);
    fs::create_directories(proc_ / "10");
    // The name must come from the link's text, without the " (deleted)" suffix. The comm below
    // holds just 15 characters, the kernel's limit, so an answer of "gnome-terminal-" would show
    // that comm was used instead.
    fs::create_symlink("/usr/libexec/gnome-terminal-server (deleted)", proc_ / "10" / "exe");
    std::ofstream(proc_ / "10" / "comm") << "gnome-terminal-\n";
    fs::create_directories(proc_ / "11");
    std::ofstream(proc_ / "11" / "comm") << "foot\n";
    fs::create_directories(proc_ / "12");
  }
  void TearDown() override { fs::remove_all(proc_); }
  fs::path proc_;
};

TEST_F(ProgramFocusTest, ProgramNamesComeFromTheExecutableElseComm) {
  EXPECT_EQ(program_name(10, proc_), "gnome-terminal-server");
  EXPECT_EQ(program_name(11, proc_), "foot");
  // 12 has a directory without exe or comm; 13 has no directory at all.
  EXPECT_EQ(program_name(12, proc_), std::nullopt);
  EXPECT_EQ(program_name(13, proc_), std::nullopt);
}

TEST(ProgramFocus, TheWindowSystemsClassFirstThenTheFocusedProgram) {
  auto window_system = std::make_shared<fake::FakeInputFocus>();
  std::optional<int32_t> pid;
  int asked = 0;
  // Captured by reference, so later changes to pid reach the same focus object.
  auto focus = make_program_focus(window_system, [&] {
    ++asked;
    return pid;
  });

  window_system->focused = WindowClass{"xterm", "XTerm"};
  pid = ::getpid();
  EXPECT_EQ(focus->focused_window_class()->name, "XTerm");
  EXPECT_EQ(asked, 0) << "the focused process is not asked when the window system knows";

  window_system->focused.reset();
  // pid still holds this process, so the fallback answers, with one program name for both instance
  // and class.
  auto own = focus->focused_window_class();
  ASSERT_TRUE(own);
  EXPECT_EQ(own->instance, fs::read_symlink("/proc/self/exe").filename().string());
  EXPECT_EQ(own->name, own->instance);

  pid.reset();
  EXPECT_FALSE(focus->focused_window_class());
  pid = 0;
  EXPECT_FALSE(focus->focused_window_class());
}

TEST_F(ProgramFocusTest, ATerminalFoundThroughItsProcessGetsCtrlShiftV) {
  const std::pair<int32_t, std::vector<std::string>> cases[] = {
      {10, {"press Ctrl", "press Shift", "press V", "release V", "release Shift", "release Ctrl"}},
      {11, {"press Ctrl", "press Shift", "press V", "release V", "release Shift", "release Ctrl"}},
      {12, {"press Ctrl", "press V", "release V", "release Ctrl"}},
  };
  for (const auto& [pid, expected] : cases) {
    // Without a window system the lookup goes straight to the process. Process 12 yields no name,
    // so its paste is plain Ctrl+V.
    auto focus = make_program_focus(
        nullptr, [pid] { return pid; }, proc_);
    fake::FakeClock clock;
    fake::FakeClipboard clipboard;
    fake::FakeKeys keys(&clock);
    ASSERT_TRUE(inject::paste_text(clipboard, keys, clock, "ls", focus.get()));
    std::vector<std::string> log;
    for (const auto& e : keys.log) log.push_back(e.what);
    EXPECT_EQ(log, expected) << pid;
  }
}

}  // namespace
}  // namespace tavrin::platform
