/*
 * Simulates an input device whose streams each call back from a thread of their own. A device
 * builds a stream, play() starts its thread and lists it in playing_, and the deliver functions
 * queue buffers and block until the callbacks have returned. One mutex and one condition variable,
 * both in the FakeAudioInput, serve all streams, so waits are woken by each other's changes and
 * recheck their own condition. Callbacks run with the mutex released. Streams and devices share
 * ownership of the fake, which keeps that mutex alive for them.
 */
#include "platform/fake/fake_audio_input.h"

#include <algorithm>
#include <thread>

namespace tavrin::platform::fake {

class FakeAudioInput::Stream final : public InputStream {
 public:
  Stream(std::shared_ptr<FakeAudioInput> owner, DataCallback on_data, ErrorCallback on_error)
      : owner_(std::move(owner)), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

  ~Stream() override {
    std::chrono::milliseconds close_delay;
    {
      // The delay is copied under the lock and slept without it; holding the lock would stop the
      // stream thread from delivering during the close.
      std::lock_guard lock(owner_->mu_);
      close_delay = owner_->close_delay_;
    }
    // A slow close: the stream goes on delivering meanwhile.
    std::this_thread::sleep_for(close_delay);
    {
      std::lock_guard lock(owner_->mu_);
      // Leaving playing_ also releases a deliver call waiting on this stream, which counts
      // unlisted streams as settled.
      std::erase(owner_->playing_, this);
      if (pending_error_) ++owner_->errors_reported_;  // never delivered; nobody waits for it
      pending_error_.reset();
      stop_ = true;
    }
    owner_->cv_.notify_all();
    // Joined without the lock, since loop() needs it to see stop_ and return. The thread is not
    // joinable if play() was never called or failed. open_ drops only after the join, so a closed
    // stream makes no more callbacks.
    if (thread_.joinable()) thread_.join();
    {
      std::lock_guard lock(owner_->mu_);
      --owner_->open_;
    }
    owner_->cv_.notify_all();
  }

  Status play() override {
    std::chrono::milliseconds delay;
    std::optional<std::string> error;
    {
      std::lock_guard lock(owner_->mu_);
      delay = owner_->start_delay_;
      error = owner_->play_error_;
    }
    std::this_thread::sleep_for(delay);
    if (error) return Err(*error);
    // The thread exists before the stream is listed, so whoever finds it in playing_ can count on
    // something to empty its queue.
    thread_ = std::thread([this] { loop(); });
    std::lock_guard lock(owner_->mu_);
    owner_->playing_.push_back(this);
    return {};
  }

  // Under owner_->mu_.
  void enqueue(FakeBuffer buffer) { queue_.push_back(std::move(buffer)); }
  // An empty queue is not enough: the last buffer is taken out before its callback runs, and busy_
  // covers that gap.
  bool idle() const { return queue_.empty() && !busy_; }
  void pause_with(std::string error) {
    queue_.clear();
    pending_error_ = std::move(error);
  }

 private:
  void loop() {
    std::unique_lock lock(owner_->mu_);
    for (;;) {
      owner_->cv_.wait(lock, [&] { return stop_ || !queue_.empty() || pending_error_; });
      // Stop is tested first, so buffers still queued at destruction are dropped.
      if (stop_) return;
      if (pending_error_) {
        std::string error = std::move(*pending_error_);
        pending_error_.reset();
        busy_ = true;
        lock.unlock();
        on_error_(error);
        lock.lock();
        busy_ = false;
        // Counted only after the callback has returned, because lose_device() waits on this
        // number.
        ++owner_->errors_reported_;
        owner_->cv_.notify_all();
        continue;
      }
      FakeBuffer buffer = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      std::visit(
          [&](const auto& v) {
            using Elem = typename std::decay_t<decltype(v)>::value_type;
            on_data_(InputData(std::span<const Elem>(v)));
          },
          buffer);
      lock.lock();
      busy_ = false;
      owner_->cv_.notify_all();
    }
  }

  std::shared_ptr<FakeAudioInput> owner_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  std::thread thread_;
  // Guarded by owner_->mu_.
  std::deque<FakeBuffer> queue_;
  std::optional<std::string> pending_error_;
  bool stop_ = false;
  bool busy_ = false;
};

class FakeAudioInput::Device final : public InputDevice {
 public:
  explicit Device(std::shared_ptr<FakeAudioInput> owner) : owner_(std::move(owner)) {}

  Result<InputConfig> default_config() override {
    std::lock_guard lock(owner_->mu_);
    if (owner_->config_error_) return Err(*owner_->config_error_);
    return owner_->config_;
  }

  Result<std::unique_ptr<InputStream>> build_stream(const InputConfig&, DataCallback on_data,
                                                    ErrorCallback on_error) override {
    {
      std::lock_guard lock(owner_->mu_);
      if (owner_->build_error_) return Err(*owner_->build_error_);
      ++owner_->built_;
      ++owner_->open_;
    }
    return std::make_unique<Stream>(owner_, std::move(on_data), std::move(on_error));
  }

 private:
  std::shared_ptr<FakeAudioInput> owner_;
};

std::unique_ptr<InputDevice> FakeAudioInput::default_input_device() {
  std::lock_guard lock(mu_);
  if (!present_) return nullptr;
  // shared_from_this() requires the fake itself to be owned by a shared_ptr.
  return std::make_unique<Device>(std::static_pointer_cast<FakeAudioInput>(shared_from_this()));
}

void FakeAudioInput::set_device_present(bool present) {
  std::lock_guard lock(mu_);
  present_ = present;
}
void FakeAudioInput::set_config(InputConfig config) {
  std::lock_guard lock(mu_);
  config_ = config;
}
void FakeAudioInput::set_config_error(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  config_error_ = std::move(error);
}
void FakeAudioInput::set_build_error(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  build_error_ = std::move(error);
}
void FakeAudioInput::set_play_error(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  play_error_ = std::move(error);
}
void FakeAudioInput::set_start_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  start_delay_ = delay;
}
void FakeAudioInput::set_close_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  close_delay_ = delay;
}

bool FakeAudioInput::deliver(FakeBuffer buffer) {
  std::unique_lock lock(mu_);
  if (playing_.empty()) return false;
  // The newest stream is the last one, as play() appends.
  return deliver_locked(lock, {playing_.back()}, buffer) > 0;
}

int FakeAudioInput::deliver_to_all(const FakeBuffer& buffer) {
  std::unique_lock lock(mu_);
  return deliver_locked(lock, playing_, buffer);
}

int FakeAudioInput::deliver_locked(std::unique_lock<std::mutex>& lock, std::vector<Stream*> streams,
                                   const FakeBuffer& buffer) {
  for (Stream* s : streams) s->enqueue(buffer);
  cv_.notify_all();
  auto settled = [&](Stream* s) {
    // The list is searched by pointer value before idle() is called, so a stream destroyed during
    // the wait is never dereferenced. `streams` is a copy for the same reason: playing_ may shrink
    // meanwhile.
    return std::find(playing_.begin(), playing_.end(), s) == playing_.end() || s->idle();
  };
  cv_.wait(lock, [&] { return std::all_of(streams.begin(), streams.end(), settled); });
  return static_cast<int>(streams.size());
}

void FakeAudioInput::lose_device(const std::string& error) {
  std::unique_lock lock(mu_);
  if (playing_.empty()) return;
  Stream* stream = playing_.back();
  playing_.pop_back();  // paused: deliver() no longer reaches it
  stream->pause_with(error);
  // Taken under the lock before the stream can report: with 2 errors so far, the wait ends at 3. A
  // stream destroyed before reporting raises the count as well, so the wait still ends.
  const int target = errors_reported_ + 1;
  cv_.notify_all();
  cv_.wait(lock, [&] { return errors_reported_ >= target; });
}

int FakeAudioInput::streams_built() const {
  std::lock_guard lock(mu_);
  return built_;
}
int FakeAudioInput::streams_open() const {
  std::lock_guard lock(mu_);
  return open_;
}
bool FakeAudioInput::wait_all_closed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return open_ == 0; });
}

}  // namespace tavrin::platform::fake
