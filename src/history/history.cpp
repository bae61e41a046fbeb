#include "history/history.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "base/record_json.h"
#include "base/safe_file.h"
#include "base/text_lines.h"
#include "base/utf8.h"
#include "platform/wall_clock.h"

namespace tavrin::history {
namespace {

namespace rj = record_json;
namespace fs = std::filesystem;

constexpr std::string_view kRecord = "struct HistoryEntry";
constexpr std::array<std::string_view, 9> kKeys = {"id",     "created_at", "duration_sec",
                                                   "style",  "text_raw",   "text_clean",
                                                   "status", "source",     "device_label"};

Result<HistoryEntry> from_value(const rj::json& value) {
  auto slots = rj::slots(value, kKeys, 8, kRecord);
  if (!slots) return Err(slots.error());
  const auto& s = *slots;
  HistoryEntry e;
  auto text = [&](size_t i, std::string& out) -> Status {
    auto v = rj::text(s[i], kKeys[i]);
    if (!v) return Err(v.error());
    out = std::move(*v);
    return {};
  };
  if (auto ok = text(0, e.id); !ok) return Err(ok.error());
  auto created = rj::i64(s[1], kKeys[1]);
  if (!created) return Err(created.error());
  e.created_at = *created;
  auto duration = rj::f64(s[2], kKeys[2]);
  if (!duration) return Err(duration.error());
  e.duration_sec = *duration;
  for (size_t i = 3; i < 8; ++i) {
    std::string* out[] = {&e.style, &e.text_raw, &e.text_clean, &e.status, &e.source};
    if (auto ok = text(i, *out[i - 3]); !ok) return Err(ok.error());
  }
  if (s[8] != nullptr) {
    if (auto ok = text(8, e.device_label); !ok) return Err(ok.error());
  }
  return e;
}

// The file for trim, list and delete: all of it (`whole`), or of a bigger
// file the whole lines within its last kMaxReadBytes. None when it cannot be
// read as UTF-8 text (missing, unreadable, refused, not UTF-8).
std::optional<files::Tail> read_text(const fs::path& path) {
  auto tail = files::read_tail(path, kMaxReadBytes);
  if (!tail) {
    if (files::is_refusal(tail.error()))
      std::fprintf(stderr, "[history] cannot read history.jsonl: %s\n", tail.error().text.c_str());
    return std::nullopt;
  }
  if (!tail->whole) {
    // The part begins inside a line, or at one that is whole only by chance.
    const auto first_end = tail->bytes.find('\n');
    tail->bytes.erase(0, first_end == std::string::npos ? tail->bytes.size() : first_end + 1);
  }
  if (!utf8::is_valid(tail->bytes)) return std::nullopt;
  return std::move(*tail);
}

// Whether a delete of `id` keeps `line`: blank lines go, lines that are not
// JSON stay, and a value goes when its text id (else "") is `id`.
bool keeps(std::string_view line, std::string_view id) {
  if (text_lines::is_blank(line)) return false;
  auto parsed = rj::parse(line);
  if (!parsed) return true;
  const auto& v = parsed->value;
  std::string_view line_id;
  if (v.is_object()) {
    auto it = v.find("id");
    if (it != v.end() && it->is_string()) line_id = it->get_ref<const std::string&>();
  }
  return line_id != id;
}

// A delete writes its kept lines in pieces of about this size.
constexpr size_t kWriteChunkBytes = 1 << 20;

void log_oversized(std::string_view outcome) {
  std::fprintf(stderr, "[history] history.jsonl is larger than %zu bytes; %.*s\n", kMaxReadBytes,
               static_cast<int>(outcome.size()), outcome.data());
}

}  // namespace

Result<fs::path> history_path(const records::Env& env) {
  auto base = env.data_dir;
  if (!base) return Err("app_data_dir: the application data directory is unknown");
  auto dir = files::make_folder(*base, "history");
  if (!dir) {
    if (files::is_refusal(dir.error()))
      std::fprintf(stderr, "[history] refused the folder history/: %s\n", dir.error().text.c_str());
    return Err("create history dir: " + dir.error().text);
  }
  return *dir / "history.jsonl";
}

Result<HistoryEntry> parse_line(std::string_view line) {
  auto parsed = rj::parse(line);
  if (!parsed) return Err(parsed.error());
  if (auto key = rj::repeated(parsed->top_keys, kKeys))
    return Err("duplicate field `" + std::string(*key) + "`");
  return from_value(parsed->value);
}

Result<HistoryEntry> parse_argument(std::string_view json_text) {
  auto parsed = rj::parse(json_text);
  if (!parsed) return Err(parsed.error());
  return from_value(parsed->value);
}

std::string to_json(const HistoryEntry& e) {
  nlohmann::ordered_json j;
  j["id"] = e.id;
  j["created_at"] = e.created_at;
  j["duration_sec"] = e.duration_sec;
  j["style"] = e.style;
  j["text_raw"] = e.text_raw;
  j["text_clean"] = e.text_clean;
  j["status"] = e.status;
  j["source"] = e.source;
  j["device_label"] = e.device_label;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Status append(const records::Env& env, const HistoryEntry& entry) {
  auto path = history_path(env);
  if (!path) return Err(path.error());
  const std::string line = to_json(entry) + "\n";
  if (auto ok = files::append_synced(*path, line, env.faults); !ok) {
    const auto& [step, error] = ok.error();
    switch (step) {
      case files::Step::kOpen:
        return Err("open history for append: " + error.text);
      case files::Step::kWrite:
        return Err("write history: " + error.text);
      default:
        return Err("sync history: " + error.text);
    }
  }
  return trim(env, *path);
}

Status trim(const records::Env& env, const fs::path& path) {
  auto file = read_text(path);
  if (!file) return {};
  const std::string& text = file->bytes;
  const int64_t now = platform::unix_time(env.clock.now()).millis;
  const int64_t cutoff = now - kMaxAgeMs;

  // Each line stays or goes by itself, so the last 200 that stay are found
  // from the end, reading no line before them.
  const auto lines = text_lines::split(text);
  std::vector<rj::json> kept;  // newest first
  for (auto line = lines.rbegin(); line != lines.rend() && kept.size() < kMaxLines; ++line) {
    if (text_lines::is_blank(*line)) continue;
    auto parsed = rj::parse(*line);
    if (!parsed) continue;
    auto& value = parsed->value;
    if (value.is_object()) {
      auto it = value.find("created_at");
      if (it != value.end()) {
        if (auto at = rj::as_i64(*it); at && *at < cutoff) continue;
      }
    }
    kept.push_back(std::move(value));
  }
  if (!file->whole) {
    // The lines before the part read would count only if it held fewer
    // than the trim keeps.
    if (kept.size() < kMaxLines) {
      log_oversized("its last 200 entries are not within them; left as it is");
      return {};
    }
    log_oversized("trimmed to its last 200 entries");
  }

  std::string out;
  for (auto value = kept.rbegin(); value != kept.rend(); ++value) {
    out += value->dump();  // objects keep their keys in byte order
    out += '\n';
  }
  if (auto ok = files::replace(path, out, files::Durability::kSync, env.faults); !ok)
    return Err((out.empty() ? "trim history (empty): " : "trim history: ") + ok.error().text);
  return {};
}

Result<std::vector<HistoryEntry>> list(const records::Env& env) {
  auto path = history_path(env);
  if (!path) return Err(path.error());
  std::vector<HistoryEntry> out;
  auto file = read_text(*path);
  if (!file) return out;
  if (!file->whole) log_oversized("listing the entries within its last part of that size");
  for (const auto line : text_lines::split(file->bytes)) {
    if (text_lines::is_blank(line)) continue;
    if (auto entry = parse_line(line)) out.push_back(std::move(*entry));
  }
  return std::vector<HistoryEntry>(std::make_move_iterator(out.rbegin()),
                                   std::make_move_iterator(out.rend()));
}

std::string rewrite_without(std::string_view text, std::string_view id) {
  std::string out;
  for (const auto line : text_lines::split(text)) {
    if (!keeps(line, id)) continue;
    out += line;
    out += '\n';
  }
  if (out.empty()) out = "\n";
  return out;
}

Status delete_entry(const records::Env& env, std::string_view id) {
  auto path = history_path(env);
  if (!path) return Err(path.error());
  // The whole file, a line at a time, into a temporary file that replaces
  // it once complete: a failure or a crash leaves the earlier content.
  auto temp = files::TempFile::create(path->parent_path(), "history.jsonl", env.faults);
  if (!temp) {
    if (!files::exists(*path)) return {};
    return Err("rewrite history: " + temp.error().text);
  }
  std::string out;  // kept lines not yet written
  std::optional<files::Error> write_error;
  bool text = true;
  bool any = false;
  const auto flush = [&] {
    if (auto ok = temp->write_all(out); !ok) write_error = ok.error();
    out.clear();
    return !write_error;
  };
  auto read = files::read_lines(*path, kMaxReadBytes, [&](std::string_view raw) {
    if (!utf8::is_valid(raw)) return text = false;
    const auto lines = text_lines::split(raw);
    if (lines.empty() || !keeps(lines.front(), id)) return true;
    out += lines.front();
    out += '\n';
    any = true;
    return out.size() < kWriteChunkBytes || flush();
  });
  if (!read) {
    if (read.error().code == EFBIG) return Err("rewrite history: " + read.error().text);
    if (files::is_refusal(read.error()))
      std::fprintf(stderr, "[history] cannot read history.jsonl: %s\n", read.error().text.c_str());
    return {};  // missing or unreadable: nothing to delete from
  }
  if (!text) return {};  // not UTF-8: left as it is
  if (!any) out = "\n";
  if (!write_error) (void)flush();
  if (write_error) return Err("rewrite history: " + write_error->text);
  if (auto ok = temp->sync(); !ok) return Err("rewrite history: " + ok.error().text);
  if (auto ok = temp->rename_over(*path); !ok) return Err("rewrite history: " + ok.error().text);
  (void)files::sync_dir(path->parent_path());
  return {};
}

Status clear(const records::Env& env) {
  auto path = history_path(env);
  if (!path) return Err(path.error());
  if (!files::exists(*path)) return {};
  if (auto ok = files::replace(*path, "", files::Durability::kSync, env.faults); !ok)
    return Err("clear history: " + ok.error().text);
  return {};
}

}  // namespace tavrin::history
