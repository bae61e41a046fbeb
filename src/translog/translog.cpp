#include "translog/translog.h"

#include <cerrno>

#include "base/safe_file.h"
#include "base/text_lines.h"

namespace tavrin::translog {

std::string appended(std::string_view current, std::string_view entry) {
  auto lines = text_lines::split(current);
  lines.push_back(entry);
  const size_t skip = lines.size() > kMaxLines ? lines.size() - kMaxLines : 0;
  std::string out;
  out.reserve(current.size() + entry.size() + 1);
  for (size_t i = skip; i < lines.size(); ++i) {
    out += lines[i];
    out += '\n';
  }
  return out;
}

void append(const platform::App& app, std::string_view entry) {
  const auto dir = app.app_data_dir();
  if (!dir) return;
  const auto path = *dir / "transcription-log.jsonl";
  std::string current;
  if (auto text = files::read_all(path)) {
    // Kept byte for byte, whatever its encoding.
    current = std::move(*text);
  } else if (text.error().code != ENOENT) {
    return;
  }
  (void)files::replace(path, appended(current, entry), files::Durability::kNoSync,
                       app.find_state<files::Faults>());
}

}  // namespace tavrin::translog
