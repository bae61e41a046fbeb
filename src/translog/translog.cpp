/*
 * Adds an entry to the log by reading the file's tail, trimming its lines in memory and replacing
 * the whole file. append does the file work and leaves early where a rewrite could lose lines it
 * has not seen; appended only computes the new text.
 */
#include "translog/translog.h"

#include <cerrno>
#include <cstdio>

#include "base/safe_file.h"
#include "base/text_lines.h"

namespace tavrin::translog {

std::string appended(std::string_view current, std::string_view entry) {
  auto lines = text_lines::split(current);
  lines.push_back(entry);
  // With 500 lines in the file the new one makes 501, so skip is 1 and the oldest line goes.
  const size_t skip = lines.size() > kMaxLines ? lines.size() - kMaxLines : 0;
  std::string out;
  out.reserve(current.size() + entry.size() + 1);
  for (size_t i = skip; i < lines.size(); ++i) {
    out += lines[i];
    out += '\n';
  }
  return out;
}

void append(const records::Env& env, std::string_view entry) {
  const auto dir = env.data_dir;
  if (!dir) return;
  const auto path = *dir / "transcription-log.jsonl";
  std::string current;
  if (auto tail = files::read_tail(path, kMaxReadBytes)) {
    // Kept byte for byte, whatever its encoding.
    current = std::move(tail->bytes);
    if (!tail->whole) {
      // Only whole lines count; the file's earlier lines would be dropped
      // anyway when those make up the 499 that stay.
      const auto first_end = current.find('\n');
      // The cut usually falls inside a line, so the text through the first newline goes; without a
      // newline nothing is left.
      current.erase(0, first_end == std::string::npos ? current.size() : first_end + 1);
      if (text_lines::split(current).size() < kMaxLines - 1) {
        std::fprintf(stderr,
                     "[translog] transcription-log.jsonl is larger than %zu bytes; left as it is\n",
                     kMaxReadBytes);
        return;
      }
    }
  } else if (tail.error().code != ENOENT) {
    if (files::is_refusal(tail.error()))
      std::fprintf(stderr, "[translog] cannot read transcription-log.jsonl: %s\n",
                   tail.error().text.c_str());
    return;
  }
  (void)files::replace(path, appended(current, entry), files::Durability::kNoSync, env.faults);
}

}  // namespace tavrin::translog
