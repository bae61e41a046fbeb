/*
 * Keeps recordings that still await processing, each as a pair of files in the pending folder: the
 * audio in <id>.wav and its record in <id>.json. Saving writes the audio first and the record
 * second, and since listing goes by the records, a recording shows up only once both exist. Later
 * changes to a record all take the same route: read the file, parse it, change the fields in
 * memory and replace the whole file. No state is held in memory between calls, so the folder is
 * the only source of truth.
 */
#include "pending/pending.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <limits>

#include "base/log_text.h"
#include "base/os_error_text.h"
#include "base/record_json.h"
#include "base/safe_file.h"
#include "base/utf8.h"
#include "platform/wall_clock.h"

namespace tavrin::pending {
namespace {

namespace rj = record_json;
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

constexpr std::string_view kRecord = "struct PendingMeta";
// The order matters: parse reads the slots by their position in this table, so a new key goes at
// the end or the indices there must move too. to_ordered writes the same names in the same order.
constexpr std::array<std::string_view, 13> kKeys = {"id",
                                                    "style",
                                                    "created_at",
                                                    "retry_count",
                                                    "last_tried_at",
                                                    "last_error",
                                                    "wav_bytes",
                                                    "status",
                                                    "duration_seconds",
                                                    "target_window",
                                                    "raw_transcript",
                                                    "normalized_text",
                                                    "failed_stage"};

// Ids tried after the first one when a name is already taken.
constexpr int kMaxIdAttempts = 10'000;

// The id check and the directory, as every operation on an id starts.
Result<fs::path> meta_path(const records::Env& env, std::string_view id) {
  // The id becomes part of a file name, so it is checked before any path is built from it.
  if (auto ok = check_id(id); !ok) return Err(ok.error());
  auto dir = pending_dir(env);
  if (!dir) return Err(dir.error());
  return *dir / (std::string(id) + ".json");
}

ojson to_ordered(const PendingMeta& m) {
  // An empty optional is written as an explicit null. The last three fields differ: they are left
  // out of the object when empty.
  const auto opt = [](const auto& v) { return v ? ojson(*v) : ojson(nullptr); };
  ojson j;
  j["id"] = m.id;
  j["style"] = m.style;
  j["created_at"] = m.created_at;
  j["retry_count"] = m.retry_count;
  j["last_tried_at"] = opt(m.last_tried_at);
  j["last_error"] = opt(m.last_error);
  j["wav_bytes"] = m.wav_bytes;
  j["status"] = opt(m.status);
  j["duration_seconds"] = opt(m.duration_seconds);
  j["target_window"] = opt(m.target_window);
  if (m.raw_transcript) j["raw_transcript"] = *m.raw_transcript;
  if (m.normalized_text) j["normalized_text"] = *m.normalized_text;
  if (m.failed_stage) j["failed_stage"] = *m.failed_stage;
  return j;
}

// The first `limit` code points of a UTF-8 text.
std::string first_code_points(std::string_view text, size_t limit) {
  size_t pos = 0;
  for (size_t n = 0; n < limit && pos < text.size(); ++n) {
    const size_t len = utf8::sequence_length(text.substr(pos));
    // A length of 0 marks a byte that starts no valid sequence; it counts as one code point, so
    // the loop still advances. With limit 2, "éab" moves pos to 2 and then 3, which yields "éa".
    pos += len == 0 ? 1 : len;
  }
  return std::string(text.substr(0, pos));
}

// Reads, changes and rewrites one record.
template <typename Change>
Status update(const records::Env& env, std::string_view id, Change change) {
  // The change runs on a record that parsed in full, so an unreadable or malformed file is
  // reported and left as it was. The callback cannot fail; whatever it sets is written back.
  auto path = meta_path(env, id);
  if (!path) return Err(path.error());
  auto text = files::read_all(*path, kMaxMetaBytes);
  if (!text) return Err("read meta: " + text.error().text);
  if (!utf8::is_valid(*text)) return Err("read meta: stream did not contain valid UTF-8");
  auto meta = parse(*text);
  if (!meta) return Err(meta.error());
  change(*meta);
  // The whole record is replaced and synced, rather than edited in place. Fields the change did
  // not touch are written back as parsed.
  if (auto ok = files::replace(*path, to_file_json(*meta), files::Durability::kSync, env.faults);
      !ok)
    return Err("write meta: " + ok.error().text);
  return {};
}

// Seconds of audio in a WAV of `size` bytes that begins with `header`: its
// data over the byte rate of a readable RIFF/WAVE header, else counted as
// 16-bit mono at 48 kHz.
double wav_seconds(std::span<const uint8_t> header, uint64_t size) {
  // A file no longer than its header has no audio; the test also keeps the unsigned subtraction
  // from wrapping.
  const uint64_t data = size > audio::kWavHeaderBytes ? size - audio::kWavHeaderBytes : 0;
  // WAV numbers are little-endian. They are put together byte by byte, which works for any
  // alignment and host byte order.
  const auto u16 = [&](size_t at) { return uint32_t{header[at]} | uint32_t{header[at + 1]} << 8; };
  const auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  const auto tag = [&](size_t at, std::string_view want) {
    return std::string_view(reinterpret_cast<const char*>(header.data() + at), 4) == want;
  };
  if (header.size() >= audio::kWavHeaderBytes && tag(0, "RIFF") && tag(8, "WAVE")) {
    // Sample rate (offset 24) times channels (22) times whole bytes per sample (34). At 48000 Hz,
    // mono and 16 bits that is 48000 * 1 * 2 = 96000 bytes a second, so 960000 data bytes last 10
    // seconds. Starting from a double keeps the product from overflowing 32 bits.
    const double byte_rate = double(u32(24)) * u16(22) * (u16(34) / 8);
    if (byte_rate > 0) return double(data) / byte_rate;
  }
  // Reached for a short or foreign header, and also when one of the three factors is zero, which
  // would otherwise divide by zero.
  return double(data) / 96000.0;
}

// The first bytes of a regular WAV file, up to its header's size.
std::vector<uint8_t> wav_header(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::vector<uint8_t> out(audio::kWavHeaderBytes);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  // A shorter file gives a shorter vector, not one padded with zeros, so wav_seconds can tell from
  // the size that the header is incomplete.
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

uint64_t wav_size(const fs::path& path) {
  struct stat st;
  // lstat does not follow symbolic links, so a link counts as 0 bytes, as does a missing file or a
  // folder.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

std::string make_id(int64_t millis, uint32_t nanos) {
  char digits[16];
  // Nine digits with leading zeros keep the second part at a fixed width: 1700000000005 and
  // 5000042 give "1700000000005-005000042".
  std::snprintf(digits, sizeof digits, "%09u", static_cast<unsigned>(nanos));
  return std::to_string(millis) + "-" + digits;
}

Status check_id(std::string_view id) {
  // A slash would lead out of the folder or into a subfolder, and a NUL would cut the path short
  // at the system call. The names "." and ".." are refused on their own as well.
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
      id.find('\0') != std::string_view::npos)
    return Err("invalid pending id '" + std::string(id) + "'");
  return {};
}

Result<fs::path> pending_dir(const records::Env& env) {
  auto base = env.data_dir;
  if (!base) return Err("app_data_dir unavailable: the application data directory is unknown");
  // The folder is made on demand, so operations that only read may create it too.
  auto dir = files::make_folder(*base, "pending");
  if (!dir) {
    if (files::is_refusal(dir.error()))
      std::fprintf(stderr, "[pending] refused the folder pending/: %s\n", dir.error().text.c_str());
    return Err("create pending dir: " + dir.error().text);
  }
  return *dir;
}

Result<std::string> save(const records::Env& env, std::span<const uint8_t> wav,
                         std::string_view style) {
  // The same limit applies when load_wav reads the file back, so whatever is accepted here can be
  // loaded later.
  if (wav.size() > kMaxWavBytes)
    return Err("write wav: larger than " + std::to_string(kMaxWavBytes) + " bytes");
  auto dir = pending_dir(env);
  if (!dir) return Err(dir.error());
  const auto* faults = env.faults;
  const auto& clock = env.clock;

  // The bytes are complete and on disk before they get their name.
  auto temp = files::TempFile::create(*dir, "wav", faults);
  if (!temp) return Err("write wav: " + temp.error().text);
  const std::string_view bytes(reinterpret_cast<const char*>(wav.data()), wav.size());
  if (auto ok = temp->write_all(bytes); !ok) return Err("write wav: " + ok.error().text);
  if (auto ok = temp->sync(); !ok) return Err("write wav: " + ok.error().text);

  // One clock reading names the recording; a name in use takes the next nanosecond.
  const auto first = platform::unix_time(clock.now());
  // The millis are cut to whole seconds because nanos already holds the full fraction of the
  // second. With millis 1700000000123 and nanos 123456789, ns is 1700000000123456789 and the id
  // "1700000000123-123456789".
  int64_t ns = first.millis / 1000 * 1'000'000'000 + first.nanos;
  std::string id;
  for (int attempt = 0;; ++attempt, ++ns) {
    if (attempt == kMaxIdAttempts) return Err("write wav: " + os_error_text(EEXIST));
    id = make_id(ns / 1'000'000, static_cast<uint32_t>(ns % 1'000'000'000));
    // The link below detects only a taken .wav name. A record left without its audio must be found
    // here, or the replace further down would overwrite it.
    if (files::exists(*dir / (id + ".json"))) continue;
    auto linked = temp->link_as(*dir / (id + ".wav"));
    if (linked) break;
    // Only a taken name is worth another try; any other error would most likely repeat for the
    // next id.
    if (linked.error().code != EEXIST) return Err("write wav: " + linked.error().text);
  }

  PendingMeta meta;
  meta.id = id;
  meta.style = std::string(style);
  // This is a second clock reading, so created_at can differ from the milliseconds in the id.
  // Sorting uses created_at, so do not derive one from the other.
  meta.created_at = platform::unix_time(clock.now()).millis;
  meta.wav_bytes = wav.size();
  meta.status = "pending";
  // A WAV with no data after its header gets no duration, rather than one of zero.
  if (wav.size() > audio::kWavHeaderBytes) meta.duration_seconds = wav_seconds(wav, wav.size());
  if (auto ok = files::replace(*dir / (id + ".json"), to_file_json(meta), files::Durability::kSync,
                               faults);
      !ok) {
    // A WAV without its record is never listed nor loaded: it would only
    // hold the space that the disk lacks. The caller still has the bytes.
    std::error_code ignored;
    fs::remove(*dir / (id + ".wav"), ignored);
    return Err("write meta: " + ok.error().text);
  }
  return id;
}

Result<std::vector<PendingMeta>> list(const records::Env& env) {
  auto dir = pending_dir(env);
  if (!dir) return Err(dir.error());
  std::vector<PendingMeta> out;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  // A folder that cannot be opened gives an empty list, not an error; only a failure to obtain the
  // folder itself is reported.
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (path.extension() != ".json") continue;
    auto text = files::read_all(path, kMaxMetaBytes);
    if (!text && files::is_refusal(text.error()))
      std::fprintf(stderr, "[pending] skipped %s: %s\n",
                   log_text::escape(path.filename().string()).c_str(), text.error().text.c_str());
    // One bad record is skipped so that it cannot hide the others.
    if (!text || !utf8::is_valid(*text)) continue;
    auto meta = parse(*text);
    if (!meta) continue;
    // The audio is found by the record's file name, not by the id written inside it.
    const fs::path wav = *dir / (path.stem().string() + ".wav");
    // The size on disk replaces the stored one. A record whose WAV is missing is still listed,
    // with 0 bytes.
    meta->wav_bytes = wav_size(wav);
    // A record written without its length gets it from its recording.
    if (!meta->duration_seconds && meta->wav_bytes > audio::kWavHeaderBytes)
      meta->duration_seconds = wav_seconds(wav_header(wav), meta->wav_bytes);
    out.push_back(std::move(*meta));
  }
  // Oldest first. Records with the same created_at keep the order in which the folder was read,
  // which the file system decides.
  std::stable_sort(out.begin(), out.end(), [](const PendingMeta& a, const PendingMeta& b) {
    return a.created_at < b.created_at;
  });
  return out;
}

Result<std::vector<uint8_t>> load_wav(const records::Env& env, std::string_view id) {
  if (auto ok = check_id(id); !ok) return Err(ok.error());
  auto dir = pending_dir(env);
  if (!dir) return Err(dir.error());
  auto bytes = files::read_bytes(*dir / (std::string(id) + ".wav"), kMaxWavBytes);
  if (!bytes) return Err("load wav " + std::string(id) + ": " + bytes.error().text);
  return std::move(*bytes);
}

Status discard(const records::Env& env, std::string_view id) {
  if (auto ok = check_id(id); !ok) return Err(ok.error());
  auto dir = pending_dir(env);
  if (!dir) return Err(dir.error());
  // Removal errors are dropped, so discarding an id that is already gone succeeds. Success
  // therefore does not prove that both files were deleted.
  std::error_code ignored;
  fs::remove(*dir / (std::string(id) + ".wav"), ignored);
  fs::remove(*dir / (std::string(id) + ".json"), ignored);
  return {};
}

Status bump_retry(const records::Env& env, std::string_view id, std::string_view error) {
  const int64_t now = platform::unix_time(env.clock.now()).millis;
  return update(env, id, [&](PendingMeta& m) {
    // The count stops at the largest 32-bit value; wrapping to 0 would make an often tried
    // recording look new.
    if (m.retry_count < std::numeric_limits<uint32_t>::max()) ++m.retry_count;
    m.last_tried_at = now;
    // Cut by code points, not bytes, so that a multi-byte character is not split and the stored
    // text stays valid UTF-8.
    m.last_error = first_code_points(error, kLastErrorCodePoints);
  });
}

Status mark_cached(const records::Env& env, std::string_view id) {
  return update(env, id, [](PendingMeta& m) { m.status = "cached"; });
}

Status update_stage(const records::Env& env, std::string_view id, std::string_view failed_stage,
                    std::optional<std::string> raw_transcript,
                    std::optional<std::string> normalized_text) {
  return update(env, id, [&](PendingMeta& m) {
    m.failed_stage = std::string(failed_stage);
    // An absent text leaves the stored one in place, so a later failure does not erase what an
    // earlier stage produced. The failed stage itself is overwritten on each call.
    if (raw_transcript) m.raw_transcript = std::move(*raw_transcript);
    if (normalized_text) m.normalized_text = std::move(*normalized_text);
  });
}

Status update_initial_meta(const records::Env& env, std::string_view id, double duration_seconds,
                           std::string_view target_window) {
  return update(env, id, [&](PendingMeta& m) {
    m.duration_seconds = duration_seconds;
    m.target_window = std::string(target_window);
  });
}

Result<PendingMeta> parse(std::string_view text) {
  auto parsed = rj::parse(text);
  if (!parsed) return Err(parsed.error());
  // A repeated known key is refused, rather than letting one of its values win silently.
  if (auto key = rj::repeated(parsed->top_keys, kKeys))
    return Err("duplicate field `" + std::string(*key) + "`");
  auto slots = rj::slots(parsed->value, kKeys, 4, kRecord);
  if (!slots) return Err(slots.error());
  const auto& s = *slots;
  PendingMeta m;
  auto id = rj::text(s[0], kKeys[0]);
  if (!id) return Err(id.error());
  m.id = std::move(*id);
  auto style = rj::text(s[1], kKeys[1]);
  if (!style) return Err(style.error());
  m.style = std::move(*style);
  auto created = rj::i64(s[2], kKeys[2]);
  if (!created) return Err(created.error());
  m.created_at = *created;
  auto retries = rj::u32(s[3], kKeys[3]);
  if (!retries) return Err(retries.error());
  m.retry_count = *retries;
  auto tried = rj::i64_opt(s[4], kKeys[4]);
  if (!tried) return Err(tried.error());
  m.last_tried_at = *tried;
  auto last_error = rj::text_opt(s[5], kKeys[5]);
  if (!last_error) return Err(last_error.error());
  m.last_error = std::move(*last_error);
  // An empty slot leaves wav_bytes at its default; list fills in the size from disk anyway.
  if (s[6] != nullptr) {
    auto bytes = rj::u64(s[6], kKeys[6]);
    if (!bytes) return Err(bytes.error());
    m.wav_bytes = *bytes;
  }
  auto duration = rj::f64_opt(s[8], kKeys[8]);
  if (!duration) return Err(duration.error());
  m.duration_seconds = *duration;
  // The two arrays run in parallel: texts[i] takes its value from slot text_slots[i], so
  // target_window, second here, reads slot 9. Slot 8 is missing because it holds the duration,
  // read above as a number.
  std::optional<std::string>* texts[] = {&m.status, &m.target_window, &m.raw_transcript,
                                         &m.normalized_text, &m.failed_stage};
  const size_t text_slots[] = {7, 9, 10, 11, 12};
  for (size_t i = 0; i < 5; ++i) {
    auto v = rj::text_opt(s[text_slots[i]], kKeys[text_slots[i]]);
    if (!v) return Err(v.error());
    *texts[i] = std::move(*v);
  }
  return m;
}

std::string to_file_json(const PendingMeta& meta) {
  // Invalid UTF-8 is written as the replacement character; the library's default handler would
  // throw instead. The result therefore passes the UTF-8 check when the file is read again.
  return to_ordered(meta).dump(2, ' ', false, ojson::error_handler_t::replace);
}

std::string to_answer_json(const PendingMeta& meta) {
  // The same fields as in the file, but an indent of -1 puts them on a single line.
  return to_ordered(meta).dump(-1, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace tavrin::pending
