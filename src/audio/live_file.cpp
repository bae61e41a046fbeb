/*
 * Keeps a recording on disk while it runs and turns such a file back into a WAV. Starting a flush
 * creates the file, writes its header and hands the descriptor to a detached thread. That thread
 * copies new samples out of the shared buffer each period and writes them at positions computed
 * from their index. It ends after one last flush, when the stop signal comes or its sender is
 * gone, and then reports. Recovery reads the file whole, checks the header and encodes the samples
 * again.
 */
#include "audio/live_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "audio/pcm.h"
#include "audio/wav.h"
#include "base/os_error_text.h"
#include "base/safe_file.h"
#include "base/unique_fd.h"

namespace tavrin::audio {
namespace {

std::string errno_text(int e) { return os_error_text(e); }

// Writes all of `data` at `offset`, repeating interrupted and partial
// writes. A write that accepts no bytes is a failure.
Status pwrite_all(int fd, const uint8_t* data, size_t size, uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    // A signal arrived before any byte was written; nothing has advanced, so the same write is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(errno_text(errno));
    // Without this a write that keeps returning 0 would loop forever.
    if (n == 0) return Err("the file accepted no bytes");
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

constexpr size_t kWriteBufferBytes = 8192;

// The live file's folder (`pending/` of the data directory), opened from its
// parent without following a link in its place: "{name}: is a symbolic link".
Result<UniqueFd> open_folder(const std::filesystem::path& folder) {
  // A bare folder name has an empty parent path, which cannot be opened; "." stands for it.
  const auto parent =
      folder.parent_path().empty() ? std::filesystem::path(".") : folder.parent_path();
  UniqueFd base(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base) return Err(errno_text(errno));
  const std::string name = folder.filename().string();
  UniqueFd dir(::openat(base.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir) return dir;
  // Saved first, because the fstatat below may overwrite errno.
  const int code = errno;
  struct stat st;
  // The failed open does not say clearly that a link was the cause, so the entry itself is
  // examined; any other cause keeps the open's own error.
  if (::fstatat(base.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return Err(name + ": is a symbolic link");
  return Err(errno_text(code));
}

// An error the test seam injects before `step`, if any.
std::optional<files::Error> injected(const files::Faults* faults, files::Step step,
                                     const std::filesystem::path& path) {
  if (faults == nullptr || !faults->before) return std::nullopt;
  return faults->before(step, path);
}

// Converts `batch` (the samples from index `first` on) and writes it at the
// samples' own positions. A failed block is skipped: it leaves silence, and
// the blocks after it still land where they belong. False when a block failed.
bool write_samples(int fd, const std::filesystem::path& path, uint64_t first,
                   const std::vector<float>& batch, const files::Faults* faults) {
  // Two bytes a sample: 8192 bytes hold 4096 samples.
  constexpr size_t kPerBlock = kWriteBufferBytes / 2;
  uint8_t buffer[kWriteBufferBytes];
  bool complete = true;
  for (size_t i = 0; i < batch.size(); i += kPerBlock) {
    const size_t n = std::min(kPerBlock, batch.size() - i);
    encode_pcm16(std::span<const float>(batch).subspan(i, n), buffer);
    if (injected(faults, files::Step::kWrite, path)) {
      complete = false;
      continue;
    }
    // With first = 48000 and i = 4096 the block goes to 12 + 2 x 52096 = 104204. The &= still runs
    // the write after an earlier failure, and keeps that failure in the result.
    complete &= pwrite_all(fd, buffer, 2 * n, kLiveHeaderBytes + 2 * (first + i)).has_value();
  }
  return complete;
}

// Owns the file and is the only writer of samples to it. `written` counts the samples already
// handled and is both the start of the next copy and the index its file position comes from.
void flush_loop(UniqueFd file, std::filesystem::path path, Receiver<Unit> stop,
                Sender<FlushReport> done, std::shared_ptr<SampleBuffer> samples,
                std::chrono::milliseconds period, const files::Faults* faults) {
  pthread_setname_np(pthread_self(), "tavrin-live");
  uint64_t written = 0;
  bool complete = true;
  std::vector<float> batch;
  for (;;) {
    auto signal = stop.recv_for(period);
    // Only a wait that timed out leads to another round. A dropped sender counts as a stop, so the
    // thread does not outlive a handle that was simply destroyed by more than its final flush.
    const bool last = signal.has_value() || signal.error() == WaitEnd::kDisconnected;
    batch.clear();
    {
      // The lock covers just the copy into `batch`. The disk writes come after it is released, so
      // a slow disk does not hold up the audio callback that appends to the same buffer.
      auto buffer = samples->lock();
      if (!buffer) return;  // poisoned: this thread ends
      if ((*buffer)->size() > written) (*buffer)->copy_to(written, (*buffer)->size(), batch);
    }
    if (!batch.empty()) {
      complete &= write_samples(file.get(), path, written, batch, faults);
      // Advances past failed blocks too: they are not tried again, and `complete` stays false to
      // tell the receiver of the gap.
      written += batch.size();
    }
    if (last) {
      // Sent after the last write, so whoever receives it knows this thread will not write to the
      // file again.
      done.send(FlushReport{written, complete});
      return;  // the file closes with `file`
    }
  }
}

}  // namespace

// Works from the top down: the recursion climbs until it meets an existing directory, then each
// level is made on the way back. The first failure ends it, and directories made by then stay.
Status create_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  // The root is its own parent, and a relative path runs out of parents; both end the recursion.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto ok = create_private_dirs(dir.parent_path()); !ok) return ok;
  }
  // Another thread or process may create the directory after the check above, so EEXIST is no
  // failure.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Err(errno_text(errno));
  return {};
}

Result<LiveFlushHandle> start_live_flush(const std::filesystem::path& path, uint32_t sample_rate,
                                         std::shared_ptr<SampleBuffer> samples,
                                         std::chrono::milliseconds period,
                                         const files::Faults* faults) {
  // `faults` is also passed to the detached thread, so a non-null one must live until that thread
  // has ended.
  if (auto e = injected(faults, files::Step::kOpen, path))
    return Err("live flush open: " + e->text);
  auto folder = open_folder(path.parent_path());
  if (!folder) return Err("live flush open: " + folder.error());
  // Exclusive: a file at the path may hold an earlier recording's only copy.
  const std::string name = path.filename().string();
  // Opened relative to the folder's descriptor, so the file lands in the folder that was checked
  // even if the path is meanwhile made to lead elsewhere.
  UniqueFd file(::openat(folder->get(), name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return Err("live flush open: " + errno_text(errno));
  // The file is ours and holds no sample yet: a header that cannot be
  // written leaves nothing behind.
  auto header_failed = [&folder, &name](std::string label, const std::string& error) {
    (void)::unlinkat(folder->get(), name.c_str(), 0);
    return Err(std::move(label) + error);
  };
  if (auto e = injected(faults, files::Step::kWrite, path))
    return header_failed("live flush header: ", e->text);

  const uint8_t magic[4] = {'L', 'I', 'V', 'E'};
  // Shifted out byte by byte, which gives little-endian order on any host: 48000 is 0xBB80 and is
  // written as 80 BB 00 00.
  const uint8_t rate[4] = {
      static_cast<uint8_t>(sample_rate), static_cast<uint8_t>(sample_rate >> 8),
      static_cast<uint8_t>(sample_rate >> 16), static_cast<uint8_t>(sample_rate >> 24)};
  const uint8_t reserved[4] = {0, 0, 0, 0};
  if (auto ok = pwrite_all(file.get(), magic, 4, 0); !ok)
    return header_failed("live flush header: ", ok.error());
  if (auto ok = pwrite_all(file.get(), rate, 4, 4); !ok)
    return header_failed("live flush sr: ", ok.error());
  if (auto ok = pwrite_all(file.get(), reserved, 4, 8); !ok)
    return header_failed("live flush reserved: ", ok.error());

  // The handle keeps the stop sender and the report receiver; the thread gets the opposite ends.
  // As the thread is detached, these channels are the only way to end it and to learn that it has
  // finished.
  auto [stop_tx, stop_rx] = channel<Unit>();
  auto [done_tx, done_rx] = channel<FlushReport>();
  try {
    std::thread(flush_loop, std::move(file), path, std::move(stop_rx), std::move(done_tx),
                std::move(samples), period, faults)
        .detach();
  } catch (const std::system_error& e) {
    return Err("live flush thread: " + os_error_text(e.code().value()));
  }
  return LiveFlushHandle{std::move(stop_tx), std::move(done_rx), path};
}

Result<LiveContent> read_live_file(const std::filesystem::path& path) {
  auto read = files::read_bytes(path, static_cast<size_t>(kMaxLiveFileBytes));
  if (!read) return Err("read live file: " + read.error().text);
  LiveContent content;
  content.bytes = std::move(*read);
  const std::vector<uint8_t>& bytes = content.bytes;

  // Must come before the magic and rate are read, and samples() relies on it to skip the header. A
  // file of exactly 12 bytes passes, with no samples.
  if (bytes.size() < kLiveHeaderBytes)
    return Err("live file too small (" + std::to_string(bytes.size()) + " B)");
  if (std::memcmp(bytes.data(), "LIVE", 4) != 0) return Err("invalid live file magic");
  const uint32_t rate = static_cast<uint32_t>(bytes[4]) | static_cast<uint32_t>(bytes[5]) << 8 |
                        static_cast<uint32_t>(bytes[6]) << 16 |
                        static_cast<uint32_t>(bytes[7]) << 24;
  // A damaged or zero rate still gives a usable one: 0 becomes 8000.
  content.sample_rate = std::clamp<uint32_t>(rate, 8000, 192000);
  return content;
}

Result<std::vector<uint8_t>> recover_live_wav(const std::filesystem::path& path) {
  auto content = read_live_file(path);
  if (!content) return Err(content.error());
  const auto pcm = content->samples();
  // The division drops a trailing odd byte: 7 bytes give 3 samples.
  std::vector<float> samples(pcm.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    // Low byte first, then reinterpreted as signed: 01 80 is 0x8001, which is -32767 and becomes
    // -1.0 below.
    const auto v = static_cast<int16_t>(static_cast<uint16_t>(pcm[2 * i] | pcm[2 * i + 1] << 8));
    samples[i] = static_cast<float>(v) / 32767.0f;
  }
  // `pcm` is a view of these bytes and must not be used from here on.
  content->bytes = {};
  return write_wav(samples, content->sample_rate);
}

}  // namespace tavrin::audio
