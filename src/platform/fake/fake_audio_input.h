// Scripted audio input for unit tests: a default device (or none) with a
// chosen configuration, injectable failures for each step, a delay before
// the stream starts, a delay before it closes, buffers delivered from the
// stream's own thread on demand, and device loss.
//
// Any thread. Settings are read when the stream thread reaches each step.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_input.h"

namespace tavrin::platform::fake {

using FakeBuffer = std::variant<std::vector<float>, std::vector<int16_t>, std::vector<uint16_t>>;

class FakeAudioInput final : public AudioInput {
 public:
  std::unique_ptr<InputDevice> default_input_device() override;

  // Scripted behaviour (set before the start that should see it).
  void set_device_present(bool present);
  void set_config(InputConfig config);
  void set_config_error(std::optional<std::string> error);
  void set_build_error(std::optional<std::string> error);
  void set_play_error(std::optional<std::string> error);
  void set_start_delay(std::chrono::milliseconds delay);  // inside play()
  // Inside the stream's destructor, while the stream still delivers.
  void set_close_delay(std::chrono::milliseconds delay);

  // Queues a buffer for the newest playing stream and waits until its data
  // callback has returned. False when no stream plays (the buffer is dropped).
  bool deliver(FakeBuffer buffer);
  // The same buffer to every playing stream (also those still closing);
  // answers how many.
  int deliver_to_all(const FakeBuffer& buffer);
  // The device goes away: the newest stream is paused (no buffer is
  // delivered any more) and its error callback gets `error`; returns once
  // the callback has returned.
  void lose_device(const std::string& error);

  int streams_built() const;
  int streams_open() const;  // built and not yet destroyed
  // Waits until no stream is open; false after `timeout`.
  bool wait_all_closed(std::chrono::milliseconds timeout) const;

 private:
  class Device;
  class Stream;
  friend class Device;
  friend class Stream;
  int deliver_locked(std::unique_lock<std::mutex>& lock, std::vector<Stream*> streams,
                     const FakeBuffer& buffer);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool present_ = true;
  InputConfig config_{1, 48000, SampleFormat::kF32};
  std::optional<std::string> config_error_, build_error_, play_error_;
  std::chrono::milliseconds start_delay_{0}, close_delay_{0};
  int built_ = 0;
  int open_ = 0;
  int errors_reported_ = 0;
  std::vector<Stream*> playing_;  // guarded by mu_
};

}  // namespace tavrin::platform::fake
