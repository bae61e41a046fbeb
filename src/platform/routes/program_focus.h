// The input focus of a session whose window system may not know the focused
// window (a Wayland client's, seen from the X display): the window system's
// class where it has one, else the focused process's program (the name of
// its executable, as instance and class) where a process can be named.
//
// Threads: main thread only, as the given focus and query are.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/input_focus.h"

namespace tavrin::platform {

// The file name of /proc/PID/exe under `proc`, else that process's comm;
// none when the process cannot be read.
std::optional<std::string> program_name(int32_t pid, const std::filesystem::path& proc = "/proc");

// `proc`: where processes are read (tests give a tree of their own).
std::shared_ptr<InputFocus> make_program_focus(std::shared_ptr<InputFocus> window_system,
                                               std::function<std::optional<int32_t>()> focused_pid,
                                               std::filesystem::path proc = "/proc");

}  // namespace tavrin::platform
