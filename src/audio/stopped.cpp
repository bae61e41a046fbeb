#include "audio/stopped.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "audio/wav.h"
#include "base/safe_file.h"

namespace tavrin::audio {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "stopped-";
constexpr std::string_view kSuffix = ".live";

uint32_t wav_rate(std::span<const uint8_t> wav) {
  return static_cast<uint32_t>(wav[24]) | static_cast<uint32_t>(wav[25]) << 8 |
         static_cast<uint32_t>(wav[26]) << 16 | static_cast<uint32_t>(wav[27]) << 24;
}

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
fs::path new_stopped_path(const fs::path& dir) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  for (;; ++ns) {
    char name[64];
    std::snprintf(name, sizeof name, "stopped-%lld-%09lld.live",
                  static_cast<long long>(ns / 1'000'000),
                  static_cast<long long>(ns % 1'000'000'000));
    fs::path path = dir / name;
    if (!files::exists(path)) return path;
  }
}

// The live file's form of `wav`: header, then its samples unchanged.
std::string live_form(std::span<const uint8_t> wav) {
  const uint32_t rate = wav_rate(wav);
  std::string out = "LIVE";
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(rate >> shift));
  out.append(4, '\0');
  const auto data = wav_data(wav);
  out.append(reinterpret_cast<const char*>(data.data()), data.size());
  return out;
}

}  // namespace

bool is_stopped_file_name(std::string_view name) {
  return name.size() > kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) &&
         name.ends_with(kSuffix);
}

Status keep_stopped(const fs::path& live_path, const FlushReport* report,
                    std::span<const uint8_t> wav) {
  if (wav.size() < kWavHeaderBytes) return Err("keep stopped recording: not a WAV");
  const uint64_t samples = (wav.size() - kWavHeaderBytes) / 2;
  const fs::path dir = live_path.parent_path();
  const fs::path target = new_stopped_path(dir);

  const bool live_holds_it = report != nullptr && report->complete && report->samples == samples &&
                             size_of(live_path) == kLiveHeaderBytes + 2 * samples;
  if (live_holds_it) {
    std::error_code ec;
    fs::rename(live_path, target, ec);
    if (!ec) return {};
  }
  // The live file lacks samples (or could not be renamed): write them anew.
  auto temp = files::TempFile::create(dir, "stopped");
  if (!temp) return Err("keep stopped recording: " + temp.error().text);
  if (auto ok = temp->write_all(live_form(wav)); !ok)
    return Err("keep stopped recording: " + ok.error().text);
  if (auto ok = temp->link_as(target); !ok)
    return Err("keep stopped recording: " + ok.error().text);
  std::error_code ignored;
  fs::remove(live_path, ignored);
  return {};
}

std::vector<fs::path> stopped_files(const fs::path& pending_dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(pending_dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    if (is_stopped_file_name(it->path().filename().string())) out.push_back(it->path());
  // Same-length stamps sort by time; a longer millisecond count is later.
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    const std::string x = a.filename().string(), y = b.filename().string();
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
  const auto data = wav_data(wav);
  const uint64_t want = kLiveHeaderBytes + data.size();
  for (const fs::path& path : stopped_files(pending_dir)) {
    if (size_of(path) != want) continue;
    auto content = read_live_file(path);
    if (!content || content->sample_rate != wav_rate(wav)) continue;
    const auto samples = content->samples();
    if (!std::equal(samples.begin(), samples.end(), data.begin(), data.end())) continue;
    std::error_code ignored;
    fs::remove(path, ignored);
    return true;
  }
  return false;
}

}  // namespace tavrin::audio
