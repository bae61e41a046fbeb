// Framework operations the pages call as "fw:<group>.<op>", and the checks
// shared with native event emission. Main thread.
//
// Answers (JSON): positions {x, y} and sizes {width, height} in physical
// pixels (logical points times the scale factor); a monitor is
// {name, position, size, scaleFactor}; window operations take {label} of the
// target window, by default the calling one.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tavrin::platform::gtk {

class GtkApp;
class GtkWindowImpl;

// `operation` is "group.op". Refused unless a capability lets the caller's
// window call it: "operation <group>.<op> is not allowed for window <label>".
Result<std::string> run_framework_operation(GtkApp& app, GtkWindowImpl& caller,
                                            std::string_view operation, std::string_view args_json);

// Event names: non-empty, letters, digits, "-", "/", ":" and "_".
Status check_event_name(std::string_view event);

// The payload re-serialised compactly (so that it is exactly one JSON value
// when put into a script); empty text stands for null.
Result<std::string> normalize_payload(std::string_view payload_json);

}  // namespace tavrin::platform::gtk
