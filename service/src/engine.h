// Transcription engines behind one interface.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "wav.h"

namespace tavrin::service {

class Engine {
 public:
  virtual ~Engine() = default;
  virtual Result<std::string> transcribe(const WavInfo& info, std::string_view wav,
                                         std::string_view language) = 0;
};

// Answers with queued texts; with an empty queue, a fixed sentence naming the
// audio length received. Previews have a queue of their own, so that they
// never take the text meant for a final transcription.
class ScriptedEngine : public Engine {
 public:
  Result<std::string> transcribe(const WavInfo& info, std::string_view wav,
                                 std::string_view language) override;
  void push(std::string text);
  void clear();

  // The next queued preview text, else the fixed sentence.
  std::string preview(const WavInfo& info);
  void push_preview(std::string text);
  void clear_previews();

 private:
  std::mutex mu_;
  std::deque<std::string> queue_;
  std::deque<std::string> previews_;
};

std::string default_transcript(double seconds);

}  // namespace tavrin::service
