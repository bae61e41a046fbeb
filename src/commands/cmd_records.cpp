// Local-records commands: settings, session, history, pending queue and the
// transcription log.
#include <cstdio>
#include <functional>
#include <memory>
#include <span>

#include "audio/stopped.h"
#include "base/log_text.h"
#include "commands/answer.h"
#include "commands/commands.h"
#include "history/history.h"
#include "pending/pending.h"
#include "records/env.h"
#include "settings/settings.h"
#include "settings/sign_in.h"
#include "state/app_state.h"
#include "translog/translog.h"

namespace tavrin::commands {
namespace {

// The recorder's copy of a recording the queue or the pages now hold goes.
void let_go_of_staged(Context& ctx, std::span<const uint8_t> wav) {
  auto recorder = lock_or_die(ctx.state.recorder);
  if (recorder->release_staged(wav))
    std::fprintf(stderr, "[audio] samples of the staged recording freed\n");
}

}  // namespace

Answer get_style(Context& ctx) { return answer::text(settings::load(ctx.records).style); }

Answer set_style(Context& ctx, std::string style) {
  if (!settings::is_known_style(style))
    return Err("unknown style '" + log_text::excerpt(style) + "'");
  auto s = settings::load(ctx.records);
  s.style = style;
  if (auto ok = settings::save(ctx.records, s); !ok) return Err(ok.error());
  std::fprintf(stderr, "[settings] style set to %s\n", style.c_str());
  return answer::null();
}

namespace {

// Runs `keyring_half` in a keyring job and `records_half` with its outcome
// on the main thread, answering through the deferred reply: the main loop
// never waits for the keyring. Without a deferred reply both run here.
template <typename T>
Answer through_keyring(Context& ctx, const std::function<platform::DeferredReply()>& answer_later,
                       std::function<T()> keyring_half,
                       std::function<Answer(const T&)> records_half) {
  if (!answer_later) return records_half(keyring_half());
  ctx.keyring.post([&ctx, reply = answer_later(), keyring_half = std::move(keyring_half),
                    records_half = std::move(records_half)] {
    auto outcome = std::make_shared<T>(keyring_half());
    auto posted = ctx.app.run_on_main_thread(
        [reply, records_half, outcome] { reply(records_half(*outcome)); });
    if (!posted) reply(Err("main thread unavailable: " + posted.error()));
  });
  return answer::null();  // dropped: the reply answers
}

}  // namespace

Answer get_auth_token(Context& ctx, const std::function<platform::DeferredReply()>& answer_later) {
  return through_keyring<sign_in::Found>(
      ctx, answer_later, [&ctx] { return sign_in::read_token(ctx.keyring); },
      [&ctx](const sign_in::Found& kept) -> Answer {
        return answer::optional_text(sign_in::token(ctx.records, kept));
      });
}

Answer get_auth_email(Context& ctx, const std::function<platform::DeferredReply()>& answer_later) {
  return through_keyring<sign_in::Found>(
      ctx, answer_later, [&ctx] { return sign_in::read_email(ctx.keyring); },
      [&ctx](const sign_in::Found& kept) -> Answer {
        return answer::optional_text(sign_in::email(ctx.records, kept));
      });
}

Answer set_auth_session(Context& ctx, std::string token, std::string email,
                        const std::function<platform::DeferredReply()>& answer_later) {
  return through_keyring<Status>(
      ctx, answer_later,
      [&ctx, token, email] { return sign_in::store_items(ctx.keyring, token, email); },
      [&ctx, email](const Status& kept) {
        return answer::done(sign_in::stored(ctx.records, email, kept));
      });
}

Answer clear_auth_session(Context& ctx,
                          const std::function<platform::DeferredReply()>& answer_later) {
  return through_keyring<Status>(
      ctx, answer_later, [&ctx] { return sign_in::clear_items(ctx.keyring); },
      [&ctx](const Status& kept) { return answer::done(sign_in::cleared(ctx.records, kept)); });
}

Answer history_list(Context& ctx) {
  auto entries = history::list(ctx.records);
  if (!entries) return Err(entries.error());
  return answer::list(*entries, history::to_json);
}

Answer history_append(Context& ctx, std::string_view entry_json) {
  auto entry = history::parse_argument(entry_json);
  if (!entry) return Err("invalid argument `entry` for command `history_append`: " + entry.error());
  return answer::done(history::append(ctx.records, *entry));
}

Answer history_delete(Context& ctx, std::string id) {
  return answer::done(history::delete_entry(ctx.records, id));
}

Answer history_clear(Context& ctx) { return answer::done(history::clear(ctx.records)); }

Answer pending_save(Context& ctx, std::vector<uint8_t> wav, std::string style) {
  auto id = pending::save(ctx.records, wav, style);
  if (!id) return Err(id.error());
  // The queue holds the recording now: its copy from the stop can go.
  if (auto dir = pending::pending_dir(ctx.records)) (void)audio::release_stopped(*dir, wav);
  let_go_of_staged(ctx, wav);
  return answer::text(*id);
}

Answer pending_release(Context& ctx, std::vector<uint8_t> wav) {
  // A recording that the disk refused was delivered from the pages' memory:
  // what its stop left on disk is not to come back at the next start.
  let_go_of_staged(ctx, wav);
  auto dir = pending::pending_dir(ctx.records);
  if (!dir) return Err(dir.error());
  (void)audio::release_stopped(*dir, wav);
  return answer::null();
}

Answer pending_list(Context& ctx) {
  auto items = pending::list(ctx.records);
  if (!items) return Err(items.error());
  return answer::list(*items, pending::to_answer_json);
}

Answer pending_load(Context& ctx, std::string id, platform::BinaryPath* binary) {
  auto wav = pending::load_wav(ctx.records, id);
  if (!wav) return Err(wav.error());
  return answer::bytes(std::move(*wav), binary);
}

Answer pending_discard(Context& ctx, std::string id) {
  return answer::done(pending::discard(ctx.records, id));
}

Answer pending_bump_retry(Context& ctx, std::string id, std::string error) {
  return answer::done(pending::bump_retry(ctx.records, id, error));
}

Answer pending_mark_cached(Context& ctx, std::string id) {
  return answer::done(pending::mark_cached(ctx.records, id));
}

Answer pending_update_stage(Context& ctx, std::string id, std::string failed_stage,
                            std::optional<std::string> raw_transcript,
                            std::optional<std::string> normalized_text) {
  return answer::done(pending::update_stage(ctx.records, id, failed_stage,
                                            std::move(raw_transcript), std::move(normalized_text)));
}

Answer pending_update_initial_meta(Context& ctx, std::string id, double duration_seconds,
                                   std::string target_window) {
  return answer::done(
      pending::update_initial_meta(ctx.records, id, duration_seconds, target_window));
}

Answer append_transcription_log(Context& ctx, std::string entry) {
  translog::append(ctx.records, entry);
  return answer::null();
}

Status move_session_to_keyring(Context& ctx) {
  // A keyring that fails or does not answer leaves what is owed for the next
  // start: logged, and the file keeps its session. The start does not wait.
  auto owed = sign_in::owed_at_start(ctx.records);
  if (!owed.any()) return {};
  ctx.keyring.post([&ctx, owed] {
    auto outcome = std::make_shared<sign_in::Settled>(sign_in::settle_items(ctx.keyring, owed));
    (void)ctx.app.run_on_main_thread(
        [&ctx, owed, outcome] { sign_in::settled(ctx.records, owed, *outcome); });
  });
  return {};
}

}  // namespace tavrin::commands
