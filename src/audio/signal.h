// One-shot channels between the recorder and its threads: a sender that
// delivers at most one value and a receiver that waits for it with a
// time-out. Sending when the receiver is gone does nothing; a wait ends on
// the value or as soon as the sender is gone. A `Watch` observes, without
// taking the value, whether the channel is over (sent, or its sender gone);
// the tickers use it to learn that their own recording has ended.
//
// Any thread. Each end belongs to one thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tavrin::audio {

// A message without content.
struct Unit {};

namespace detail {
template <typename T>
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool sent = false;
  bool sender_gone = false;
  bool receiver_gone = false;
  bool over() const { return sent || sender_gone; }
};
}  // namespace detail

// How a wait ended without a value, and its texts.
enum class WaitEnd { kTimedOut, kDisconnected };
inline constexpr const char* kTimedOut = "timed out waiting for the audio thread";
inline constexpr const char* kDisconnected = "the audio thread ended without answering";
constexpr const char* text_of(WaitEnd end) {
  return end == WaitEnd::kTimedOut ? kTimedOut : kDisconnected;
}

template <typename T>
class Watch;

template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::Slot<T>> slot) : slot_(std::move(slot)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  ~Sender() { close(); }

  // Delivers `value` unless the receiver is gone or a value was sent already.
  void send(T value) {
    if (!slot_) return;
    {
      std::lock_guard lock(slot_->mu);
      if (slot_->sent || slot_->receiver_gone) return;
      slot_->value = std::move(value);
      slot_->sent = true;
    }
    slot_->cv.notify_all();
  }
  // Observes this channel (see Watch below).
  Watch<T> watch() const;

 private:
  void close() {
    if (!slot_) return;
    {
      std::lock_guard lock(slot_->mu);
      slot_->sender_gone = true;
    }
    slot_->cv.notify_all();
    slot_.reset();
  }
  std::shared_ptr<detail::Slot<T>> slot_;
};

template <typename T>
class Watch {
 public:
  explicit Watch(std::shared_ptr<detail::Slot<T>> slot) : slot_(std::move(slot)) {}
  bool over() const {
    std::lock_guard lock(slot_->mu);
    return slot_->over();
  }
  // Waits until the channel is over or `deadline` passes; true when over.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(slot_->mu);
    return slot_->cv.wait_until(lock, deadline, [&] { return slot_->over(); });
  }

 private:
  std::shared_ptr<detail::Slot<T>> slot_;
};

template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::Slot<T>> slot) : slot_(std::move(slot)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  ~Receiver() {
    if (!slot_) return;
    std::lock_guard lock(slot_->mu);
    slot_->receiver_gone = true;
  }

  // The value, or how the wait ended without one.
  std::expected<T, WaitEnd> recv_for(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(slot_->mu);
    if (!slot_->cv.wait_for(lock, timeout, [&] { return slot_->over(); }))
      return std::unexpected(WaitEnd::kTimedOut);
    if (!slot_->value) return std::unexpected(WaitEnd::kDisconnected);
    T out = std::move(*slot_->value);
    slot_->value.reset();
    return out;
  }
  // Blocks until the value arrives or the sender is gone.
  std::optional<T> recv() {
    std::unique_lock lock(slot_->mu);
    slot_->cv.wait(lock, [&] { return slot_->over(); });
    if (!slot_->value) return std::nullopt;
    T out = std::move(*slot_->value);
    slot_->value.reset();
    return out;
  }
  Watch<T> watch() const { return Watch<T>(slot_); }

 private:
  std::shared_ptr<detail::Slot<T>> slot_;
};

template <typename T>
Watch<T> Sender<T>::watch() const {
  return Watch<T>(slot_);
}

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto slot = std::make_shared<detail::Slot<T>>();
  return {Sender<T>(slot), Receiver<T>(slot)};
}

}  // namespace tavrin::audio
