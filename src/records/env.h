// What the local records (settings file, history, pending queue with the
// recordings' live and stopped files, transcription log) are handed: the
// data directory, the fault seam of their file writes and the wall clock.
// Any thread, as its parts allow.
#pragma once

#include <filesystem>
#include <optional>

#include "base/safe_file.h"
#include "platform/wall_clock.h"

namespace tavrin::records {

struct Env {
  std::optional<std::filesystem::path> data_dir;  // none: nothing can be kept
  const files::Faults* faults = nullptr;          // tests only
  const platform::WallClock& clock;
};

}  // namespace tavrin::records
