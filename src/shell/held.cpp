/*
 * Keeps recordings in memory under ids until they are dropped or written to the pending queue.
 * hold and unhold maintain the list in ctx.state.held, and keep_on_disk empties it as far as time
 * and disk allow. Its Outcome feeds log_lost and outcome_json. Each access to the list takes its
 * lock.
 */
#include "shell/held.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "audio/stopped.h"
#include "base/log_text.h"
#include "pending/pending.h"
#include "state/app_state.h"

namespace tavrin::held {
namespace {

bool valid_id(std::string_view id) {
  constexpr std::string_view kPrefix = "memory-";
  // The prefix alone is refused: at least one character must follow "memory-", and 100 bytes is
  // the limit.
  if (id.size() <= kPrefix.size() || id.size() > 100 || !id.starts_with(kPrefix)) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Seconds of a canonical WAV: its data over its byte rate; 0 when unreadable.
double seconds_of(const std::vector<uint8_t>& wav) {
  if (wav.size() < 44) return 0;
  const auto u32 = [&wav](size_t at) {
    // Little-endian; each byte is widened before its shift, since a byte promoted to int could
    // overflow at 24 bits.
    return uint32_t{wav[at]} | uint32_t{wav[at + 1]} << 8 | uint32_t{wav[at + 2]} << 16 |
           uint32_t{wav[at + 3]} << 24;
  };
  const uint32_t byte_rate = u32(28);
  // 48044 bytes at 32000 bytes a second give 48000 / 32000 = 1.5 s.
  return byte_rate == 0 ? 0 : static_cast<double>(wav.size() - 44) / byte_rate;
}

}  // namespace

Status hold(Context& ctx, std::string id, std::string style, std::vector<uint8_t> wav) {
  if (!valid_id(id)) return Err("invalid held id '" + log_text::escape(id.substr(0, 100)) + "'");
  if (wav.size() > pending::kMaxWavBytes)
    return Err("held recording over " + std::to_string(pending::kMaxWavBytes) + " bytes");
  auto held = lock_or_die(ctx.state.held);
  auto it = std::find_if(held->begin(), held->end(), [&id](const auto& h) { return h.id == id; });
  // Holding the same id again replaces style and audio in place, so an id occurs once.
  if (it != held->end()) {
    it->style = std::move(style);
    it->wav = std::move(wav);
  } else {
    held->push_back(HeldCopy{std::move(id), std::move(style), std::move(wav)});
  }
  return {};
}

void unhold(Context& ctx, std::string_view id) {
  auto held = lock_or_die(ctx.state.held);
  // An unknown id changes nothing.
  std::erase_if(*held, [id](const auto& h) { return h.id == id; });
}

size_t count(Context& ctx) { return lock_or_die(ctx.state.held)->size(); }

Outcome keep_on_disk(Context& ctx, std::chrono::steady_clock::time_point deadline) {
  Outcome outcome;
  auto held = lock_or_die(ctx.state.held);
  // The predicate does the saving: true removes the copy, false leaves it held. The lock stays
  // taken throughout, so hold and unhold wait. The deadline is checked before each copy and does
  // not interrupt a save under way.
  std::erase_if(*held, [&](const HeldCopy& copy) {
    if (ctx.clock.now() >= deadline) {
      outcome.lost.push_back({copy.id, seconds_of(copy.wav), "not tried: the quit's time was up"});
      return false;
    }
    auto id = pending::save(ctx.records, copy.wav, copy.style);
    if (!id) {
      outcome.lost.push_back({copy.id, seconds_of(copy.wav), id.error()});
      return false;
    }
    // As pending_save: the queue holds it now, its copy from the stop can go.
    if (auto dir = pending::pending_dir(ctx.records)) (void)audio::release_stopped(*dir, copy.wav);
    std::fprintf(stderr, "[lifecycle] held recording %s kept as pending %s\n", copy.id.c_str(),
                 id->c_str());
    outcome.kept.push_back({copy.id, *id});
    return true;
  });
  return outcome;
}

void log_lost(const Outcome& outcome) {
  for (const auto& lost : outcome.lost)
    std::fprintf(stderr, "[lifecycle] recording %s (%.1f s) not kept: %s\n", lost.held_id.c_str(),
                 lost.seconds, log_text::escape(lost.error).c_str());
}

std::string outcome_json(const Outcome& outcome) {
  nlohmann::ordered_json kept = nlohmann::ordered_json::object();
  // Maps held ids to pending ids in the order they were saved; lost recordings appear only as a
  // number.
  for (const auto& k : outcome.kept) kept[k.held_id] = k.pending_id;
  nlohmann::ordered_json out{{"lost", outcome.lost.size()}, {"kept", std::move(kept)}};
  return out.dump();
}

}  // namespace tavrin::held
