// Copies of the recordings the main page holds in memory because the disk
// refused to stage them, so that every quit, and the end of the page's
// process, tries the disk once more. The page copies each one in when it
// holds it and takes it out once the queue on disk holds it or it has been
// delivered or cancelled. Main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "state/context.h"

namespace tavrin::held {

// At most this long goes to the last tries of a quit: the quit never waits
// on a disk that hangs.
inline constexpr std::chrono::milliseconds kQuitBudget{3000};

// Keeps a copy of the page's held recording `id` ("memory-" and letters,
// digits and hyphens, at most 100 characters); one given again replaces it.
// "invalid held id '{id}'", "held recording over {n} bytes".
Status hold(Context& ctx, std::string id, std::string style, std::vector<uint8_t> wav);
// Drops the copy `id`; an unknown id is no error.
void unhold(Context& ctx, std::string_view id);
size_t count(Context& ctx);

struct Kept {
  std::string held_id;
  std::string pending_id;
};
struct Lost {
  std::string held_id;
  double seconds = 0;
  std::string error;
};
struct Outcome {
  std::vector<Kept> kept;
  std::vector<Lost> lost;
};

// Stages every copy, oldest first, as pending_save does (the stop's copy on
// disk then goes); a kept one is dropped here. Copies whose turn comes after
// `deadline` (ctx.clock) are not tried and count as lost.
Outcome keep_on_disk(Context& ctx, std::chrono::steady_clock::time_point deadline);

// "[lifecycle] recording {id} ({s} s) not kept: {error}", one line per lost one.
void log_lost(const Outcome& outcome);

// {"lost": n, "kept": {held id: pending id, ...}}
std::string outcome_json(const Outcome& outcome);

}  // namespace tavrin::held
