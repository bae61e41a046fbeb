// A mutex-guarded value that becomes poisoned when a holder leaves its
// critical section by an exception: whoever locks it afterwards learns that
// the value may be half-changed and gets an error instead of the value.
//
// Any thread. The guard must be released on the thread that took it.
#pragma once

#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "base/result.h"

namespace tavrin {

template <typename T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class PoisonMutex;
    Guard(PoisonMutex* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  explicit PoisonMutex(std::string name, T value = T())
      : name_(std::move(name)), value_(std::move(value)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // The guard, or the error "poisoned lock: <name>".
  Result<Guard> lock() {
    std::unique_lock<std::mutex> lock(mu_);
    if (poisoned_) return Err("poisoned lock: " + name_);
    return Guard(this, std::move(lock));
  }

  bool poisoned() {
    std::lock_guard<std::mutex> lock(mu_);
    return poisoned_;
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::mutex mu_;
  bool poisoned_ = false;  // guarded by mu_
  T value_;
};

}  // namespace tavrin
