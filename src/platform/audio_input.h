// The audio input layer under the recorder: the default input device, its
// default configuration, and input streams that deliver interleaved samples
// to a data callback.
//
// Threads: every call may come from any thread (each recording's stream
// thread uses it); the callbacks run on the layer's own audio thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"

namespace tavrin::platform {

enum class SampleFormat { kI8, kI16, kI32, kI64, kU8, kU16, kU32, kU64, kF32, kF64 };

// "I8", "I16", ..., "F32", "F64".
std::string_view short_name(SampleFormat format);

struct InputConfig {
  uint16_t channels = 1;  // at least 1
  uint32_t sample_rate = 48000;
  SampleFormat format = SampleFormat::kF32;
};

// One buffer of interleaved samples in the stream's format, valid only for
// the duration of the callback.
using InputData =
    std::variant<std::span<const float>, std::span<const int16_t>, std::span<const uint16_t>>;

// Called once per buffer on the layer's audio thread.
using DataCallback = std::function<void(const InputData&)>;
// Called on the layer's audio thread when the stream fails, which ends it:
// no buffer is delivered after it. After the device went away (or the sound
// server ended) the stream is paused first and the text says so.
using ErrorCallback = std::function<void(std::string_view error)>;

// A built input stream. Destroying it stops and disposes of the input; once
// the destructor has returned no callback runs any more.
class InputStream {
 public:
  virtual ~InputStream() = default;
  // Starts delivering buffers.
  virtual Status play() = 0;
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  virtual Result<InputConfig> default_config() = 0;
  // A stream with the configuration's channel count, rate and format (one
  // of F32, I16, U16) and the layer's default buffer size.
  virtual Result<std::unique_ptr<InputStream>> build_stream(const InputConfig& config,
                                                            DataCallback on_data,
                                                            ErrorCallback on_error) = 0;
};

// Registered by start-up wiring as the application's state; the recorder
// keeps a share of it in each stream thread.
class AudioInput : public std::enable_shared_from_this<AudioInput> {
 public:
  virtual ~AudioInput() = default;
  // The system's default input device, or null when there is none.
  virtual std::unique_ptr<InputDevice> default_input_device() = 0;
};

}  // namespace tavrin::platform
