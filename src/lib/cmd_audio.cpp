// Audio commands: not part of this build yet.
#include "lib/commands.h"

namespace tavrin::commands {

// The commands here touch neither the App nor their arguments; each hands its own name to
// unavailable, so the name in the string has to follow the function's when either changes.
Answer is_recording(platform::App&) { return unavailable("is_recording"); }
Answer start_recording(platform::App&, bool) { return unavailable("start_recording"); }
Answer stop_recording(platform::App&) { return unavailable("stop_recording"); }
Answer snapshot_recording(platform::App&) { return unavailable("snapshot_recording"); }
Answer snapshot_recent(platform::App&, uint32_t) { return unavailable("snapshot_recent"); }
Answer snapshot_chunk_wav(platform::App&, uint64_t, uint32_t) {
  return unavailable("snapshot_chunk_wav");
}
Answer pull_pcm16_chunk(platform::App&) { return unavailable("pull_pcm16_chunk"); }
Answer set_preview_ramp(platform::App&, uint64_t, uint64_t, uint64_t, uint64_t) {
  return unavailable("set_preview_ramp");
}
Answer set_preview_tick_sec(platform::App&, uint64_t) { return unavailable("set_preview_tick_sec"); }
// Unlike the commands above it reports success while doing nothing, so a caller that checks the
// Status carries on.
Status recover_live_recording(platform::App&) { return {}; }

}  // namespace tavrin::commands
