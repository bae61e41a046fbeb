// Local-records commands: settings, session, history, pending queue and the
// transcription log.
#include <cstdio>

#include "audio/stopped.h"
#include "commands/answer.h"
#include "commands/commands.h"
#include "history/history.h"
#include "keystore/keystore.h"
#include "pending/pending.h"
#include "settings/settings.h"
#include "settings/sign_in.h"
#include "translog/translog.h"
#include "records/env.h"

namespace tavrin::commands {

Answer get_style(platform::App& app) { return answer::text(settings::load(records::env_of(app)).style); }

Answer set_style(platform::App& app, std::string style) {
  if (!settings::is_known_style(style)) return Err("unknown style '" + style + "'");
  auto s = settings::load(records::env_of(app));
  s.style = style;
  if (auto ok = settings::save(records::env_of(app), s); !ok) return Err(ok.error());
  std::fprintf(stderr, "[settings] style set to %s\n", style.c_str());
  return answer::null();
}

Answer get_auth_token(platform::App& app) {
  if (!keystore::available(app)) return unavailable("get_auth_token");
  return answer::optional_text(sign_in::token(app));
}

Answer get_auth_email(platform::App& app) {
  if (!keystore::available(app)) return unavailable("get_auth_email");
  return answer::optional_text(sign_in::email(app));
}

Answer set_auth_session(platform::App& app, std::string token, std::string email) {
  if (!keystore::available(app)) return unavailable("set_auth_session");
  return answer::done(sign_in::store(app, token, email));
}

Answer clear_auth_session(platform::App& app) {
  if (!keystore::available(app)) return unavailable("clear_auth_session");
  return answer::done(sign_in::clear(app));
}

Answer history_list(platform::App& app) {
  auto entries = history::list(records::env_of(app));
  if (!entries) return Err(entries.error());
  return answer::list(*entries, history::to_json);
}

Answer history_append(platform::App& app, std::string_view entry_json) {
  auto entry = history::parse_argument(entry_json);
  if (!entry) return Err("invalid argument `entry` for command `history_append`: " + entry.error());
  return answer::done(history::append(records::env_of(app), *entry));
}

Answer history_delete(platform::App& app, std::string id) {
  return answer::done(history::delete_entry(records::env_of(app), id));
}

Answer history_clear(platform::App& app) { return answer::done(history::clear(records::env_of(app))); }

Answer pending_save(platform::App& app, std::vector<uint8_t> wav, std::string style) {
  auto id = pending::save(records::env_of(app), wav, style);
  if (!id) return Err(id.error());
  // The queue holds the recording now: its copy from the stop can go.
  if (auto dir = pending::pending_dir(records::env_of(app))) (void)audio::release_stopped(*dir, wav);
  return answer::text(*id);
}

Answer pending_release(platform::App& app, std::vector<uint8_t> wav) {
  // A recording that the disk refused was delivered from the pages' memory:
  // what its stop left on disk is not to come back at the next start.
  auto dir = pending::pending_dir(records::env_of(app));
  if (!dir) return Err(dir.error());
  (void)audio::release_stopped(*dir, wav);
  return answer::null();
}

Answer pending_list(platform::App& app) {
  auto items = pending::list(records::env_of(app));
  if (!items) return Err(items.error());
  return answer::list(*items, pending::to_answer_json);
}

Answer pending_load(platform::App& app, std::string id, platform::BinaryPath* binary) {
  auto wav = pending::load_wav(records::env_of(app), id);
  if (!wav) return Err(wav.error());
  return answer::bytes(std::move(*wav), binary);
}

Answer pending_discard(platform::App& app, std::string id) {
  return answer::done(pending::discard(records::env_of(app), id));
}

Answer pending_bump_retry(platform::App& app, std::string id, std::string error) {
  return answer::done(pending::bump_retry(records::env_of(app), id, error));
}

Answer pending_mark_cached(platform::App& app, std::string id) {
  return answer::done(pending::mark_cached(records::env_of(app), id));
}

Answer pending_update_stage(platform::App& app, std::string id, std::string failed_stage,
                            std::optional<std::string> raw_transcript,
                            std::optional<std::string> normalized_text) {
  return answer::done(pending::update_stage(records::env_of(app), id, failed_stage, std::move(raw_transcript),
                                            std::move(normalized_text)));
}

Answer pending_update_initial_meta(platform::App& app, std::string id, double duration_seconds,
                                   std::string target_window) {
  return answer::done(pending::update_initial_meta(records::env_of(app), id, duration_seconds, target_window));
}

Answer append_transcription_log(platform::App& app, std::string entry) {
  translog::append(records::env_of(app), entry);
  return answer::null();
}

Status move_session_to_keyring(platform::App& app) {
  // Without a keyring the move fails closed: logged, and the file keeps the session.
  settings::migrate_auth_to_keychain(app);
  return {};
}

}  // namespace tavrin::commands
