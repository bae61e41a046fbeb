/*
 * Turns recordings left in `pending/` into WAV bytes and hands them to the caller's stager,
 * deleting a file once it is staged or not worth keeping. The live file must pass a minimum size,
 * while stopped files are first looked up in the queue. Each stopped file is handled on its own,
 * so one that cannot be read or staged does not hold up the rest.
 */
#include "audio/recovery.h"

#include <system_error>

#include "audio/live_file.h"
#include "audio/log.h"
#include "audio/stopped.h"
#include "base/safe_file.h"

namespace tavrin::audio {

std::filesystem::path live_file_path(const std::filesystem::path& app_data_dir) {
  return app_data_dir / "pending" / "recording.live";
}

void recover_live_recording(const std::optional<std::filesystem::path>& app_data_dir,
                            const Stager& stage) {
  if (!app_data_dir) return;
  const auto path = live_file_path(*app_data_dir);
  if (files::is_link(path.parent_path())) {
    log_line("[recovery] pending/ is a symbolic link: not followed");
    return;
  }
  std::error_code ec;
  // Looks at the entry itself, so a link named recording.live counts as present even when its
  // target is missing, and goes on to the reader.
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) return;  // no live file

  auto remove = [&] {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  };
  auto wav = recover_live_wav(path);
  if (!wav) {
    log_line("[recovery] failed to read live file: " + wav.error());
    return remove();
  }
  // The limit itself is discarded: 16,044 bytes are dropped, 16,046 go on to staging.
  if (wav->size() <= kMaxDiscardedWavBytes) {
    log_line("[recovery] orphaned live recording too short, discarding");
    return remove();
  }
  log_line("[recovery] staging orphaned live recording (" + std::to_string(wav->size()) +
           " B WAV)");
  if (stage(*wav, "clean")) remove();
}

void recover_stopped_recordings(const std::optional<std::filesystem::path>& app_data_dir,
                                const Stager& stage, const QueuedCheck& queued) {
  if (!app_data_dir) return;
  recover_stopped_files(stopped_files(*app_data_dir / "pending"), stage, queued);
}

void recover_stopped_files(std::span<const std::filesystem::path> files, const Stager& stage,
                           const QueuedCheck& queued) {
  for (const auto& path : files) {
    std::error_code ec;
    // The file may have gone since the list was made; that is no read failure and is not logged.
    if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found)
      continue;
    auto remove = [&] {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    };
    auto wav = read_stopped_wav(path);
    if (!wav) {
      log_line("[recovery] failed to read stopped recording: " + wav.error());
      remove();
      continue;
    }
    // Asked before staging, which would queue a second copy. A yes claims its queue entry, so two
    // identical files need two entries for both to be dropped here.
    if (queued(*wav, stopped_at_ms(path))) {
      log_line("[recovery] stopped recording already queued, removing its copy");
      remove();
      continue;
    }
    log_line("[recovery] staging stopped recording (" + std::to_string(wav->size()) + " B WAV)");
    if (stage(*wav, "clean")) remove();
  }
}

}  // namespace tavrin::audio
