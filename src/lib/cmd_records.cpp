// Local-records commands: not part of this build yet.
#include "lib/commands.h"

namespace tavrin::commands {

// No command in this group reads or writes a record: settings, keyring, history and pending
// recordings stay as they are, whatever the arguments.
Answer get_style(platform::App&) { return unavailable("get_style"); }
Answer set_style(platform::App&, std::string) { return unavailable("set_style"); }
Answer get_auth_token(platform::App&) { return unavailable("get_auth_token"); }
Answer get_auth_email(platform::App&) { return unavailable("get_auth_email"); }
// Both strings are discarded, so nothing of the session is stored or logged here.
Answer set_auth_session(platform::App&, std::string, std::string) {
  return unavailable("set_auth_session");
}
Answer clear_auth_session(platform::App&) { return unavailable("clear_auth_session"); }
Answer history_list(platform::App&) { return unavailable("history_list"); }
// Takes a view where the other commands take owned strings, so the caller's text must outlive the
// call; nothing here keeps it.
Answer history_append(platform::App&, std::string_view) { return unavailable("history_append"); }
Answer history_delete(platform::App&, std::string) { return unavailable("history_delete"); }
Answer history_clear(platform::App&) { return unavailable("history_clear"); }
// The bytes arrive by value and are freed when the call ends.
Answer pending_save(platform::App&, std::vector<uint8_t>, std::string) {
  return unavailable("pending_save");
}
Answer pending_list(platform::App&) { return unavailable("pending_list"); }
Answer pending_load(platform::App&, std::string) { return unavailable("pending_load"); }
Answer pending_discard(platform::App&, std::string) { return unavailable("pending_discard"); }
Answer pending_bump_retry(platform::App&, std::string, std::string) {
  return unavailable("pending_bump_retry");
}
Answer pending_mark_cached(platform::App&, std::string) { return unavailable("pending_mark_cached"); }
// The last two arguments may be absent; given or not, the answer is the same.
Answer pending_update_stage(platform::App&, std::string, std::string, std::optional<std::string>,
                            std::optional<std::string>) {
  return unavailable("pending_update_stage");
}
Answer pending_update_initial_meta(platform::App&, std::string, double, std::string) {
  return unavailable("pending_update_initial_meta");
}
Answer append_transcription_log(platform::App&, std::string) {
  return unavailable("append_transcription_log");
}
// Success here means only that nothing was attempted; no session has been moved.
Status move_session_to_keyring(platform::App&) { return {}; }

}  // namespace tavrin::commands
