// Text-insertion commands: captured targets, direct insertion, the trust
// queries, clipboard and paste. The captured-targets lock is held for one
// insert or one remove only; accessibility calls and element releases happen
// outside it.
#include <cstdio>
#include <optional>
#include <unordered_map>
#include <utility>

#include "accessibility/capture.h"
#include "accessibility/trust.h"
#include "bridge/names.h"
#include "commands/answer.h"
#include "commands/commands.h"
#include "inject/paste.h"
#include "platform/accessibility.h"
#include "platform/clipboard.h"
#include "platform/clock.h"
#include "platform/input_focus.h"
#include "platform/keys.h"
#include "state/app_state.h"

namespace tavrin::commands {
namespace {

using accessibility::CapturedTarget;

std::string direct_insert_result(bool success, const std::optional<std::string>& reason) {
  nlohmann::ordered_json fields;
  fields["success"] = success;
  fields["reason"] = reason ? nlohmann::ordered_json(*reason) : nlohmann::ordered_json(nullptr);
  return answer::record(fields);
}

using TargetMap = std::unordered_map<std::string, CapturedTarget>;

// Removes the entry of `request_id` under the lock and hands it out (empty
// when there was none); the element goes with the returned node.
TargetMap::node_type take_target(AppState& state, const std::string& request_id) {
  auto targets = lock_or_die(state.targets);
  return targets->extract(request_id);
}

}  // namespace

Answer capture_target(Context& ctx, std::string request_id) {
  AppState& state = ctx.state;

  // The recording that starts next belongs to this dictation.
  {
    auto recorder = lock_or_die(state.recorder);
    if (!recorder->is_recording()) recorder->owner = request_id;
  }
  auto target = accessibility::capture_focused(ctx.accessibility);
  nlohmann::ordered_json info;
  info["request_id"] = request_id;
  if (!target) {
    info["pid"] = nullptr;
    info["window_title"] = "";
    return answer::record(info);
  }
  info["pid"] = static_cast<uint32_t>(target->pid);
  info["window_title"] = target->window_title;

  std::optional<CapturedTarget> replaced;
  {
    auto targets = lock_or_die(state.targets);
    auto [it, inserted] = targets->try_emplace(std::move(request_id));
    if (!inserted) replaced = std::move(it->second);
    it->second = std::move(*target);
  }
  replaced.reset();  // the old element, released outside the lock
  return answer::record(info);
}

Answer cancel_target(Context& ctx, std::string request_id) {
  AppState& state = ctx.state;
  (void)take_target(state, request_id);  // released here, after the lock
  // The pages cancel a dictation by releasing its target before they stop
  // its recording: the recording's audio is not kept.
  {
    auto recorder = lock_or_die(state.recorder);
    if (recorder->is_recording() && recorder->owner == request_id) recorder->drop_audio();
  }
  return answer::null();
}

Answer direct_insert_to_target(Context& ctx, std::string request_id, std::string text) {
  AppState& state = ctx.state;

  auto target = take_target(state, request_id);
  if (target.empty())
    return direct_insert_result(false, "target not found (recording may have been cancelled)");
  auto inserted = accessibility::direct_insert(ctx.accessibility, target.mapped(), text);
  target = {};  // the element is released in both cases
  if (!inserted) return direct_insert_result(false, inserted.error());
  return direct_insert_result(true, std::nullopt);
}

Answer check_accessibility(Context& ctx) {
  return answer::boolean(accessibility::ax_trusted(ctx.accessibility, false));
}

Answer request_accessibility(Context& ctx) {
  return answer::boolean(accessibility::ax_trusted(ctx.accessibility, true));
}

Answer paste(Context& ctx, std::string text,
             const std::function<platform::DeferredReply()>& answer_later) {
  auto paste_now = [&ctx](const std::string& text) {
    return answer::done(inject::paste_text(ctx.clipboard, ctx.keys, ctx.clock, text, &ctx.focus));
  };
  if (ctx.keys.ready() || !answer_later) return paste_now(text);
  // The desktop asks the user first: the text waits on the clipboard, and
  // the main loop goes on meanwhile. The pages tell the user what the
  // desktop's dialog is for.
  if (auto set = inject::clipboard_set(ctx.clipboard, text); !set) return Err(set.error());
  (void)ctx.app.emit(bridge::event("paste-awaiting-consent"), "null");  // a failed emit is dropped
  ctx.keys.prepare([reply = answer_later(), paste_now, text = std::move(text)](const Status&) {
    reply(paste_now(text));  // a refusal is the keystroke's own error
  });
  return answer::null();
}

Answer clipboard_set(Context& ctx, std::string text) {
  return answer::done(inject::clipboard_set(ctx.clipboard, text));
}

Status log_accessibility_trust(Context& ctx) {
  const bool trusted = accessibility::ax_trusted(ctx.accessibility, false);
  std::fprintf(stderr, "%s\n", accessibility::trust_line(trusted).c_str());
  std::fflush(stderr);
  return {};
}

}  // namespace tavrin::commands
