#include "audio/stopped.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include "audio/wav.h"
#include "base/safe_file.h"
#include "base/unique_fd.h"

namespace tavrin::audio {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "stopped-";
constexpr std::string_view kSuffix = ".live";
// A live file that a refused write left short of its recording.
constexpr std::string_view kPieceSuffix = ".piece.live";

std::span<const uint8_t> wav_data(std::span<const uint8_t> wav) {
  return wav.subspan(kWavHeaderBytes);
}

uint64_t size_of(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return UINT64_MAX;
  return static_cast<uint64_t>(st.st_size);
}

// A free name in `dir`: the wall-clock time in milliseconds and nanoseconds,
// moved on by a nanosecond while taken.
fs::path new_stopped_path(const fs::path& dir, std::string_view suffix = kSuffix) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  for (;; ++ns) {
    char name[64];
    std::snprintf(
        name, sizeof name, "stopped-%lld-%09lld%.*s", static_cast<long long>(ns / 1'000'000),
        static_cast<long long>(ns % 1'000'000'000), static_cast<int>(suffix.size()), suffix.data());
    fs::path path = dir / name;
    if (!files::exists(path)) return path;
  }
}

// The live file's form of a recording: header, then its samples unchanged.
std::string live_form(uint32_t rate, std::span<const uint8_t> pcm16) {
  std::string out = "LIVE";
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(rate >> shift));
  out.append(4, '\0');
  out.append(reinterpret_cast<const char*>(pcm16.data()), pcm16.size());
  return out;
}

std::optional<files::Error> injected(const files::Faults* faults, files::Step step,
                                     const fs::path& path) {
  if (faults == nullptr || !faults->before) return std::nullopt;
  return faults->before(step, path);
}

// Writes `tail`, the samples from index `from` on, at their places in the
// live file.
bool append_tail(const fs::path& live_path, std::span<const uint8_t> tail, uint64_t from,
                 const files::Faults* faults) {
  if (tail.empty()) return true;
  if (injected(faults, files::Step::kWrite, live_path)) return false;
  UniqueFd fd(::open(live_path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  const uint8_t* data = tail.data();
  size_t size = tail.size();
  auto offset = static_cast<off_t>(kLiveHeaderBytes + 2 * from);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd.get(), data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

}  // namespace

bool is_stopped_file_name(std::string_view name) {
  return name.size() > kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) &&
         name.ends_with(kSuffix);
}

bool move_aside(const fs::path& live_path) {
  if (files::is_link(live_path.parent_path())) return false;  // not followed
  const uint64_t size = size_of(live_path);
  if (size == UINT64_MAX) return !files::exists(live_path);
  std::error_code ec;
  if (size < kLiveHeaderBytes + 2) return fs::remove(live_path, ec) || !ec;  // no sample in it
  fs::rename(live_path, new_stopped_path(live_path.parent_path(), kPieceSuffix), ec);
  return !ec;
}

Status keep_stopped(const fs::path& live_path, const FlushReport* report,
                    const StoppedSamples& recording, const files::Faults* faults) {
  const uint64_t samples = recording.samples;
  const fs::path dir = live_path.parent_path();
  const fs::path target = new_stopped_path(dir);

  // A complete file that only lacks the last samples gets them appended.
  const bool live_holds_start = report != nullptr && report->complete &&
                                report->samples <= samples &&
                                size_of(live_path) == kLiveHeaderBytes + 2 * report->samples;
  if (live_holds_start) {
    auto tail = recording.pcm16(report->samples, samples);
    if (tail && append_tail(live_path, *tail, report->samples, faults)) {
      std::error_code ec;
      if (auto e = injected(faults, files::Step::kRename, target))
        ec = std::error_code(e->code, std::generic_category());
      else
        fs::rename(live_path, target, ec);
      if (!ec) return {};
    }
  }
  // The live file lacks samples (or could not be renamed): write them anew.
  // What the disk refuses, the live file keeps as far as it got: it becomes
  // the stopped file as it is, so that no later recording's live file
  // replaces it.
  const auto failed = [&live_path](const std::string& error) {
    (void)move_aside(live_path);
    return Err("keep stopped recording: " + error);
  };
  auto all = recording.pcm16(0, samples);
  if (!all) return failed(all.error());
  auto temp = files::TempFile::create(dir, "stopped", faults);
  if (!temp) return failed(temp.error().text);
  if (auto ok = temp->write_all(live_form(recording.sample_rate, *all)); !ok)
    return failed(ok.error().text);
  if (auto ok = temp->link_as(target); !ok) return failed(ok.error().text);
  std::error_code ignored;
  fs::remove(live_path, ignored);
  return {};
}

int64_t stopped_at_ms(const fs::path& path) {
  const std::string name = path.filename().string();
  if (!is_stopped_file_name(name)) return 0;
  int64_t ms = 0;
  for (size_t i = kPrefix.size(); i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
    if (ms > (INT64_MAX - 9) / 10) return 0;
    ms = ms * 10 + (name[i] - '0');
  }
  return ms;
}

std::vector<fs::path> stopped_files(const fs::path& pending_dir) {
  std::vector<fs::path> out;
  if (files::is_link(pending_dir)) return out;  // not followed
  std::error_code ec;
  fs::directory_iterator it(pending_dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    if (is_stopped_file_name(it->path().filename().string())) out.push_back(it->path());
  // Same-length stamps sort by time; a longer millisecond count is later.
  const auto stamp = [](const fs::path& p) {
    std::string name = p.filename().string();
    const size_t suffix = name.ends_with(kPieceSuffix) ? kPieceSuffix.size() : kSuffix.size();
    return name.substr(0, name.size() - suffix);
  };
  std::sort(out.begin(), out.end(), [&stamp](const fs::path& a, const fs::path& b) {
    const std::string x = stamp(a), y = stamp(b);
    return x.size() != y.size() ? x.size() < y.size() : x < y;
  });
  return out;
}

Result<std::vector<uint8_t>> read_stopped_wav(const fs::path& path) {
  auto content = read_live_file(path);
  if (!content) return Err(content.error());
  return wav_from_pcm16(content->samples(), content->sample_rate);
}

bool release_stopped(const fs::path& pending_dir, std::span<const uint8_t> wav) {
  if (wav.size() < kWavHeaderBytes) return false;
  // Whole samples only: a last odd byte, of the WAV or of a file, is none.
  const auto data = wav_data(wav);
  const auto pcm = data.first(data.size() / 2 * 2);
  const uint64_t whole = kLiveHeaderBytes + pcm.size();
  // Newest first: the recording just stopped, not an older identical one.
  // An exact copy goes before a piece.
  const auto files = stopped_files(pending_dir);
  std::optional<fs::path> exact, piece;
  for (auto it = files.rbegin(); it != files.rend() && !exact; ++it) {
    const fs::path& path = *it;
    const bool is_piece = path.filename().string().ends_with(kPieceSuffix);
    if (is_piece && piece) continue;
    const uint64_t size = size_of(path);
    if (size > whole + 1 || size < (is_piece ? kLiveHeaderBytes : whole)) continue;
    auto content = read_live_file(path);
    if (!content || content->sample_rate != wav_sample_rate(wav)) continue;
    const auto samples = content->samples();
    const auto held = samples.first(samples.size() / 2 * 2);
    if (held.size() > pcm.size() || !std::ranges::equal(held, pcm.first(held.size()))) continue;
    // A piece that holds less (the recording's start as far as the disk
    // took it) is this recording's only when it holds sound: silence
    // begins many recordings.
    if (held.size() < pcm.size() && std::ranges::all_of(held, [](uint8_t b) { return b == 0; }))
      continue;
    (is_piece ? piece : exact) = path;
  }
  const auto& found = exact ? exact : piece;
  if (!found) return false;
  std::error_code ignored;
  fs::remove(*found, ignored);
  return true;
}

}  // namespace tavrin::audio
