/*
 * Stands in for speech recognition with texts queued beforehand, falling back to a sentence built
 * from the audio's length. Final and preview texts have separate queues under one mutex, and each
 * text is given once, in the order it was pushed.
 */
#include "engine.h"

#include <cstdio>

namespace tavrin::service {

// One decimal is kept: 2.5 gives "received 2.5 seconds of audio".
std::string default_transcript(double seconds) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "received %.1f seconds of audio", seconds);
  return buf;
}

// Only the length in `info` matters; the audio and language are ignored, and no error is returned.
Result<std::string> ScriptedEngine::transcribe(const WavInfo& info, std::string_view,
                                               std::string_view) {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return default_transcript(info.seconds);
  std::string text = std::move(queue_.front());
  queue_.pop_front();
  return text;
}

void ScriptedEngine::push(std::string text) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(text));
}

void ScriptedEngine::clear() {
  std::lock_guard lock(mu_);
  queue_.clear();
}

std::string ScriptedEngine::preview(const WavInfo& info) {
  std::lock_guard lock(mu_);
  if (previews_.empty()) return default_transcript(info.seconds);
  std::string text = std::move(previews_.front());
  previews_.pop_front();
  return text;
}

void ScriptedEngine::push_preview(std::string text) {
  std::lock_guard lock(mu_);
  previews_.push_back(std::move(text));
}

void ScriptedEngine::clear_previews() {
  std::lock_guard lock(mu_);
  previews_.clear();
}

}  // namespace tavrin::service
