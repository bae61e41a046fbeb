#include "shell/rescue.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "audio/log.h"
#include "audio/recovery.h"
#include "audio/stopped.h"
#include "pending/pending.h"
#include "state/app_state.h"

namespace tavrin::rescue {
namespace {

// How audio::move_aside names a piece, and the stage a queued piece is
// marked with.
constexpr std::string_view kPieceSuffix = ".piece.live";
constexpr std::string_view kIncomplete = "incomplete";

// Stages the stopped recordings (all of them, or only `only`) and, with
// `live`, the live file.
void stage_left(Context& ctx, const std::optional<std::vector<std::filesystem::path>>& only,
                bool live) {
  // Queued recordings that a stopped one already matched, and the ones this
  // recovery staged itself: none of them can be a stopped recording's copy.
  std::set<std::string> claimed;
  // A piece (what the disk took of a recording before it refused the rest)
  // is queued marked incomplete: the pages never deliver it as the whole
  // recording.
  bool piece = false;
  auto stage = [&ctx, &claimed, &piece](std::span<const uint8_t> wav, std::string_view style) {
    auto id = pending::save(ctx.records, wav, style);
    if (id) claimed.insert(*id);
    if (id && piece)
      (void)pending::update_stage(ctx.records, *id, kIncomplete, std::nullopt, std::nullopt);
    return id;
  };
  auto queued = [&ctx, &claimed](std::span<const uint8_t> wav, int64_t stopped_at_ms) {
    auto items = pending::list(ctx.records);
    if (!items) return false;
    for (const auto& item : *items) {
      const bool in_window = item.created_at >= stopped_at_ms &&
                             item.created_at - stopped_at_ms <= audio::kStagingWindowMs;
      if (item.wav_bytes != wav.size() || !in_window || claimed.contains(item.id)) continue;
      auto held = pending::load_wav(ctx.records, item.id);
      if (!held || !std::equal(held->begin(), held->end(), wav.begin(), wav.end())) continue;
      claimed.insert(item.id);
      return true;
    }
    return false;
  };
  const auto dir = ctx.records.data_dir;
  const auto files = only  ? *only
                     : dir ? audio::stopped_files(*dir / "pending")
                           : std::vector<std::filesystem::path>{};
  for (const auto& path : files) {
    piece = path.filename().string().ends_with(kPieceSuffix);
    audio::recover_stopped_files(std::span(&path, 1), stage, queued);
  }
  piece = false;
  if (live) audio::recover_live_recording(dir, stage);
}

}  // namespace

Status recover_at_start(Context& ctx) {
  stage_left(ctx, std::nullopt, true);
  return {};
}

void keep_of_ended_page(Context& ctx) {
  {
    auto recorder = lock_or_die(ctx.state.recorder);
    if (recorder->is_recording()) {
      // Into its stopped file, as the page's stop would; the WAV is not made.
      (void)or_die(*recorder, recorder->stop_audio());
      audio::log_line("[audio] recording stopped: the main page ended");
    }
  }
  const auto dir = ctx.records.data_dir;
  if (!dir) return;
  // None of them is in a delivery any more: the page's deliveries ended with it.
  auto found = audio::stopped_files(*dir / "pending");
  auto left = lock_or_die(ctx.state.left_by_page);
  for (auto& path : found)
    if (std::find(left->begin(), left->end(), path) == left->end())
      left->push_back(std::move(path));
}

void stage_of_ended_page(Context& ctx) {
  std::vector<std::filesystem::path> left;
  left.swap(*lock_or_die(ctx.state.left_by_page));
  // A live file is an orphan unless a recording writes it.
  const bool recording = lock_or_die(ctx.state.recorder)->is_recording();
  stage_left(ctx, std::move(left), !recording);
}

}  // namespace tavrin::rescue
