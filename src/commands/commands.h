// The owners' side of the command table: one function per command, called by
// the dispatcher with the decoded arguments, answering the JSON text of the
// result or the command's error text. Main thread, like every command.
//
// Each group lives in a file of its own: cmd_audio.cpp, cmd_records.cpp,
// cmd_insert.cpp, cmd_shell.cpp. The set-up steps that belong to the same modules are
// declared here too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "state/context.h"

namespace tavrin::commands {

using Answer = Result<std::string>;

// The commands that answer byte arrays take the call's binary path (null: none)
// and answer their bytes through it when it takes byte answers
// (answer::bytes); otherwise as JSON arrays of integers.

// ---- audio (cmd_audio.cpp) --------------------------------------------------
Answer is_recording(Context& ctx);
// true when a recording runs or the default input device opens and starts a
// stream (closed again at once); fails with the device's error otherwise.
Answer check_microphone(Context& ctx);
Answer start_recording(Context& ctx, bool streaming);
Answer stop_recording(Context& ctx, platform::BinaryPath* binary = nullptr);
Answer snapshot_recording(Context& ctx, platform::BinaryPath* binary = nullptr);
Answer snapshot_recent(Context& ctx, uint32_t seconds, platform::BinaryPath* binary = nullptr);
Answer snapshot_chunk_wav(Context& ctx, uint64_t since_samples, uint32_t max_window_sec,
                          platform::BinaryPath* binary = nullptr);
Answer pull_pcm16_chunk(Context& ctx, platform::BinaryPath* binary = nullptr);
Answer set_preview_ramp(Context& ctx, uint64_t first_tick_sec, uint64_t fast_step_sec,
                        uint64_t fast_until_sec, uint64_t tick_sec);
Answer set_preview_tick_sec(Context& ctx, uint64_t tick_sec);

// ---- local records (cmd_records.cpp) ----------------------------------------
Answer get_style(Context& ctx);
Answer set_style(Context& ctx, std::string style);
// The session commands wait for the keyring in a keyring job and are
// answered later (`answer_later`, as paste's), the main loop going on
// meanwhile; a keyring that does not answer fails them within
// platform::kKeyringWait. Without `answer_later` they wait here.
Answer get_auth_token(Context& ctx,
                      const std::function<platform::DeferredReply()>& answer_later = {});
Answer get_auth_email(Context& ctx,
                      const std::function<platform::DeferredReply()>& answer_later = {});
Answer set_auth_session(Context& ctx, std::string token, std::string email,
                        const std::function<platform::DeferredReply()>& answer_later = {});
// Fails with the keyring's failure when an item could not be deleted; the
// sign-out is then owed and the next start deletes them again.
Answer clear_auth_session(Context& ctx,
                          const std::function<platform::DeferredReply()>& answer_later = {});
Answer history_list(Context& ctx);
Answer history_append(Context& ctx, std::string_view entry_json);
Answer history_delete(Context& ctx, std::string id);
Answer history_clear(Context& ctx);
Answer pending_save(Context& ctx, std::vector<uint8_t> wav, std::string style);
Answer pending_list(Context& ctx);
Answer pending_load(Context& ctx, std::string id, platform::BinaryPath* binary = nullptr);
Answer pending_discard(Context& ctx, std::string id);
// Removes the stopped copy (or the piece) of a recording the queue could not
// take once it was delivered; null. "app_data_dir unavailable: {err}" or
// "create pending dir: {err}".
Answer pending_release(Context& ctx, std::vector<uint8_t> wav);
Answer pending_bump_retry(Context& ctx, std::string id, std::string error);
Answer pending_mark_cached(Context& ctx, std::string id);
Answer pending_update_stage(Context& ctx, std::string id, std::string failed_stage,
                            std::optional<std::string> raw_transcript,
                            std::optional<std::string> normalized_text);
Answer pending_update_initial_meta(Context& ctx, std::string id, double duration_seconds,
                                   std::string target_window);
Answer append_transcription_log(Context& ctx, std::string entry);
// The copies of the recordings the page holds in memory (shell/held.h); null
// or the copy's error (cmd_held.cpp).
Answer pending_hold(Context& ctx, std::string id, std::vector<uint8_t> wav, std::string style);
Answer pending_unhold(Context& ctx, std::string id);
// Set-up step 1, in a keyring job that the start does not wait for: deletes
// the items of an owed sign-out, and moves a session left in the settings
// file into the keyring.
Status move_session_to_keyring(Context& ctx);

// ---- text insertion (cmd_insert.cpp) ----------------------------------------
Answer capture_target(Context& ctx, std::string request_id);
Answer cancel_target(Context& ctx, std::string request_id);
Answer direct_insert_to_target(Context& ctx, std::string request_id, std::string text);
Answer check_accessibility(Context& ctx);
Answer request_accessibility(Context& ctx);
// Holds the main thread only as inject::paste_text does: when the keystroke
// path first needs the desktop's consent and the call can be answered later
// (`answer_later` not empty), the text goes onto the clipboard at once and
// the call is answered when the desktop has answered.
Answer paste(Context& ctx, std::string text,
             const std::function<platform::DeferredReply()>& answer_later = {});
Answer clipboard_set(Context& ctx, std::string text);
// Set-up step 4: the accessibility trust line.
Status log_accessibility_trust(Context& ctx);

// ---- shell: hotkey and floating windows (cmd_shell.cpp) -------------------
Answer get_hotkey(Context& ctx);
// Refuses a typing key alone ("invalid shortcut '{combo}': ..."). A
// suspended combination is not unregistered again; after the call nothing
// is suspended. The combination in force is kept bound, not bound again,
// where binding would ask the user. Answered once the desktop has
// (`answer_later`, as paste's), the main loop going on meanwhile; a call
// superseded by a later registration fails.
Answer set_hotkey(Context& ctx, std::string combo,
                  const std::function<platform::DeferredReply()>& answer_later = {});
// Releases the registered combination while the settings screen listens for
// a new one (no press is reported meanwhile); idempotent. Where binding it
// again would ask the user, it stays bound and its presses are ignored.
// Error: the hotkey service's, the combination staying registered.
Answer suspend_hotkey(Context& ctx);
// Registers the suspended combination again (or reports its presses again);
// nothing to do when none is suspended. Error "register again: {e}", after
// which none is in force. Answered as set_hotkey is.
Answer resume_hotkey(Context& ctx,
                     const std::function<platform::DeferredReply()>& answer_later = {});
// Why the desktop did not bind the hotkey at start-up, while the X11 grab
// serves in its place: "refused", "dismissed", "unanswered" or "failed" (the
// desktop's request went wrong otherwise: no session, a bad answer);
// "unsupported" where the desktop binds no shortcuts and the X11 grab is
// the only path on a Wayland session; "taken" where it is bound nowhere (the
// desktop did not bind it after set-up and the X11 grab refused it); null
// when the hotkey reaches every application (the desktop binds it, or an
// X11 session). While the start-up's
// registration waits on the desktop, answered when it has (given
// `answer_later`).
Answer get_hotkey_refusal(Context& ctx,
                          const std::function<platform::DeferredReply()>& answer_later = {});
Answer set_chip_visible(Context& ctx, bool visible);
Answer configure_overlay(Context& ctx);
// The tray menu in the interface language "ru" or "en".
Answer set_tray_language(Context& ctx, std::string lang);
// The answer to "quit-confirm": quits with what the disk still refuses
// lost (windows::quit_anyway); null (cmd_held.cpp).
Answer quit_anyway(Context& ctx);

}  // namespace tavrin::commands
