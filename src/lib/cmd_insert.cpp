// Text-insertion commands: not part of this build yet.
#include "lib/commands.h"

namespace tavrin::commands {

// The target and text arguments are dropped unread: no window is looked up, and neither the
// clipboard nor the keyboard is touched.
Answer capture_target(platform::App&, std::string) { return unavailable("capture_target"); }
Answer cancel_target(platform::App&, std::string) { return unavailable("cancel_target"); }
Answer direct_insert_to_target(platform::App&, std::string, std::string) {
  return unavailable("direct_insert_to_target");
}
Answer check_accessibility(platform::App&) { return unavailable("check_accessibility"); }
Answer request_accessibility(platform::App&) { return unavailable("request_accessibility"); }
Answer paste(platform::App&, std::string) { return unavailable("paste"); }
Answer clipboard_set(platform::App&, std::string) { return unavailable("clipboard_set"); }
// Returns a plain Status rather than an Answer, and success at that, so calling it has no effect
// and cannot fail.
Status log_accessibility_trust(platform::App&) { return {}; }

}  // namespace tavrin::commands
