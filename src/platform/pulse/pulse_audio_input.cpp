/*
 * Records from PulseAudio's default source. default_input_device opens a Connection, asks the
 * server for the source's name and format, and returns a Device, whose build_stream makes a Stream
 * on that same Connection, corked until play(). Calling threads hold the main-loop lock and sleep
 * in waits that give it up meanwhile; PulseAudio callbacks on the loop thread store a result and
 * signal them awake. Captured data goes from on_read through deliver to on_data_, and a stream
 * lost after it became ready is reported through on_error_.
 */
#include "platform/pulse/pulse_audio_input.h"

#include <pulse/pulseaudio.h>

#include <optional>
#include <string>
#include <utility>

namespace tavrin::platform::pulse {
namespace {

// A server connection with its own main-loop thread.
class Connection {
 public:
  // Null when connect fails. The half-made object is destroyed then, which is why the destructor
  // checks for a missing loop or context.
  static std::shared_ptr<Connection> open() {
    auto c = std::shared_ptr<Connection>(new Connection());
    return c->connect() ? c : nullptr;
  }
  ~Connection() {
    if (context_) {
      pa_threaded_mainloop_lock(loop_);
      // Cleared first, because disconnecting changes the context's state and would call it.
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      pa_threaded_mainloop_unlock(loop_);
    }
    if (loop_) {
      // Stopping waits for the loop thread to end, so the lock must be free by now, and the last
      // reference must not be dropped from a callback on that thread.
      pa_threaded_mainloop_stop(loop_);
      pa_threaded_mainloop_free(loop_);
    }
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  std::string last_error() const { return pa_strerror(pa_context_errno(context_)); }

  // Runs an operation started under the lock to its end. Lock held.
  void wait_for(pa_operation* op) {
    // Null means the request was not issued; the caller's result field then still holds its
    // "nothing came" value. The state is checked again after each wake-up, since any signal on
    // this loop ends the wait.
    if (op == nullptr) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
  }

 private:
  Connection() = default;

  bool connect() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return false;
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "tavrin");
    if (!context_) return false;
    // Wakes connect, and also a wait_for whose operation ends because the context failed.
    pa_context_set_state_callback(
        context_,
        [](pa_context*, void* loop) {
          pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
        },
        loop_);
    // With no server running this fails rather than starting one.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    // Locked before the thread starts, so no state change can slip in between reading the state
    // and going to sleep.
    pa_threaded_mainloop_lock(loop_);
    if (pa_threaded_mainloop_start(loop_) < 0) {
      pa_threaded_mainloop_unlock(loop_);
      return false;
    }
    bool ready = false;
    for (;;) {
      const auto state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) {
        ready = true;
        break;
      }
      if (!PA_CONTEXT_IS_GOOD(state)) break;
      pa_threaded_mainloop_wait(loop_);
    }
    pa_threaded_mainloop_unlock(loop_);
    return ready;
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

// Holds the main-loop lock for a scope.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// Anything but kI16 maps to float; build_stream has turned other formats away before this is
// reached.
pa_sample_format_t pulse_format(SampleFormat f) {
  return f == SampleFormat::kI16 ? PA_SAMPLE_S16NE : PA_SAMPLE_FLOAT32NE;
}

constexpr uint32_t kFragmentMs = 20;

class Stream final : public InputStream {
 public:
  Stream(std::shared_ptr<Connection> connection, DataCallback on_data, ErrorCallback on_error,
         SampleFormat format)
      : connection_(std::move(connection)),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)),
        format_(format) {}

  // Also runs after a failed connect, when stream_ may be null. The callbacks are cleared under
  // the lock, so none can reach this object once it is gone. The lock ends with this body, before
  // connection_ is released and perhaps stops the loop.
  ~Stream() override {
    if (!stream_) return;
    LoopLock lock(connection_->loop());
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  // Returns once the server has accepted the stream or refused it. It waits on the loop, so it
  // must not run on the loop thread.
  Status connect(const std::string& source, const InputConfig& config) {
    LoopLock lock(connection_->loop());
    pa_sample_spec sample_format{pulse_format(config.format), config.sample_rate,
                                 static_cast<uint8_t>(config.channels)};
    if (!pa_sample_spec_valid(&sample_format)) return Err("invalid input configuration");
    stream_ = pa_stream_new(connection_->context(), "recording", &sample_format, nullptr);
    if (!stream_) return Err(connection_->last_error());
    pa_stream_set_state_callback(stream_, on_state, this);
    pa_stream_set_read_callback(stream_, on_read, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    // Asks for data in pieces of kFragmentMs. For 48000 Hz stereo kI16, 20 ms is 960 frames of 4
    // bytes, so fragsize is 3840.
    attr.fragsize =
        static_cast<uint32_t>(pa_usec_to_bytes(kFragmentMs * PA_USEC_PER_MSEC, &sample_format));
    // Corked, so no audio flows before play(). DONT_MOVE ties the stream to this source: when the
    // source disappears the stream fails instead of continuing on another one.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_DONT_MOVE | PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0)
      return Err(connection_->last_error());
    for (;;) {
      const auto state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return Err(connection_->last_error());
      pa_threaded_mainloop_wait(connection_->loop());
    }
    // From here on a failure goes to on_error_; until now it was this method's return value.
    ready_ = true;
    return {};
  }

  Status play() override {
    LoopLock lock(connection_->loop());
    // Reset first, so that a request never issued or cancelled counts as a failure instead of
    // showing an earlier success.
    corked_ok_ = false;
    connection_->wait_for(pa_stream_cork(stream_, 0, on_success, this));
    if (!corked_ok_) return Err(connection_->last_error());
    return {};
  }

 private:
  static void on_success(pa_stream*, int success, void* self) {
    auto* s = static_cast<Stream*>(self);
    s->corked_ok_ = success != 0;
    pa_threaded_mainloop_signal(s->connection_->loop(), 0);
  }

  // Signals on every change, which is what the wait in connect sleeps on. Runs on the loop thread
  // with the lock held, so on_error_ must not call play() or destroy the stream.
  static void on_state(pa_stream* stream, void* self) {
    auto* s = static_cast<Stream*>(self);
    pa_threaded_mainloop_signal(s->connection_->loop(), 0);
    const auto state = pa_stream_get_state(stream);
    // failed_ limits the report to one, even if further bad states follow.
    if (s->ready_ && !s->failed_ && !PA_STREAM_IS_GOOD(state)) {
      // The source went away (the stream may not move) or the server ended.
      s->failed_ = true;
      s->on_error_("the audio input device is no longer available (" +
                   s->connection_->last_error() + ")");
    }
  }

  // Drains everything buffered, as one call may cover several fragments. Zero bytes means the
  // buffer is empty and there is nothing to drop; a hole has a size but no data and must still be
  // dropped to get past it.
  static void on_read(pa_stream* stream, size_t, void* self) {
    auto* s = static_cast<Stream*>(self);
    for (;;) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      if (data != nullptr) s->deliver(data, bytes);  // null data: a hole, skipped
      pa_stream_drop(stream);
    }
  }

  // Passes a view into PulseAudio's own buffer, valid only until on_read drops the fragment, so
  // on_data_ must copy what it keeps. The length counts samples over all channels: 3840 bytes of
  // kI16 give 1920, or 960 per channel in stereo.
  void deliver(const void* data, size_t bytes) {
    if (format_ == SampleFormat::kI16) {
      on_data_(InputData(std::span<const int16_t>(static_cast<const int16_t*>(data), bytes / 2)));
    } else {
      on_data_(InputData(std::span<const float>(static_cast<const float*>(data), bytes / 4)));
    }
  }

  // Keeps the loop and context alive for as long as the stream exists, even after its Device is
  // gone.
  std::shared_ptr<Connection> connection_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  SampleFormat format_;
  pa_stream* stream_ = nullptr;
  // Main-loop state, under its lock.
  bool ready_ = false;
  bool failed_ = false;
  bool corked_ok_ = false;
};

class Device final : public InputDevice {
 public:
  Device(std::shared_ptr<Connection> connection, std::string source, pa_sample_spec sample_format)
      : connection_(std::move(connection)),
        source_(std::move(source)),
        sample_format_(sample_format) {}

  Result<InputConfig> default_config() override {
    InputConfig config;
    config.channels = sample_format_.channels;
    config.sample_rate = sample_format_.rate;
    // A source in another format, such as 24-bit, is offered as kF32 with its rate and channel
    // count unchanged.
    config.format =
        sample_format_.format == PA_SAMPLE_S16NE ? SampleFormat::kI16 : SampleFormat::kF32;
    return config;
  }

  Result<std::unique_ptr<InputStream>> build_stream(const InputConfig& config, DataCallback on_data,
                                                    ErrorCallback on_error) override {
    if (config.format != SampleFormat::kF32 && config.format != SampleFormat::kI16)
      return Err("unsupported sample format: " + std::string(short_name(config.format)));
    auto stream = std::make_unique<Stream>(connection_, std::move(on_data), std::move(on_error),
                                           config.format);
    // On failure the unique_ptr destroys the stream, which disconnects whatever connect had set
    // up.
    if (auto ok = stream->connect(source_, config); !ok) return Err(ok.error());
    return std::unique_ptr<InputStream>(std::move(stream));
  }

 private:
  std::shared_ptr<Connection> connection_;
  std::string source_;
  pa_sample_spec sample_format_;
};

class PulseAudioInput final : public AudioInput {
 public:
  std::unique_ptr<InputDevice> default_input_device() override {
    auto connection = Connection::open();
    if (!connection) return nullptr;
    // Declared after `connection`, so on every return the lock is released before the connection
    // can be destroyed.
    LoopLock lock(connection->loop());

    // Lives on this stack frame; the callbacks may point to it because wait_for returns only when
    // the operation is over.
    struct Query {
      Connection* connection;
      std::string name;
      std::optional<pa_sample_spec> sample_format;
    } q{connection.get(), {}, std::nullopt};
    connection->wait_for(pa_context_get_server_info(
        connection->context(),
        [](pa_context*, const pa_server_info* info, void* p) {
          auto* q = static_cast<Query*>(p);
          // Copied, since the server info is valid only during the callback.
          if (info && info->default_source_name) q->name = info->default_source_name;
          pa_threaded_mainloop_signal(q->connection->loop(), 0);
        },
        &q));
    if (q.name.empty()) return nullptr;
    connection->wait_for(pa_context_get_source_info_by_name(
        connection->context(), q.name.c_str(),
        [](pa_context*, const pa_source_info* info, int, void* p) {
          auto* q = static_cast<Query*>(p);
          // The callback comes once more with null info to end the list, which must not disturb
          // the format already stored.
          if (info) q->sample_format = info->sample_spec;
          pa_threaded_mainloop_signal(q->connection->loop(), 0);
        },
        &q));
    if (!q.sample_format) return nullptr;
    return std::make_unique<Device>(connection, q.name, *q.sample_format);
  }
};

}  // namespace

std::shared_ptr<AudioInput> make_audio_input() { return std::make_shared<PulseAudioInput>(); }

}  // namespace tavrin::platform::pulse
