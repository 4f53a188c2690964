// A value behind a mutex that remembers when a holder failed while holding it
// (an exception unwound through the guard), so later takers can refuse to use
// state that may be half-changed.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>

#include "common/result.hpp"

namespace kw {

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

template <typename T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Lock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    Lock(Guarded* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  enum class TryOutcome { Acquired, Busy, Poisoned };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // Waits for the lock; a poisoned lock answers the shared poisoned text.
  Result<Lock> lock() {
    std::unique_lock<std::mutex> held(mutex_);
    if (poisoned_.load()) return fail(kPoisonedLockText);
    return Lock(this, std::move(held));
  }

  // Takes the lock only when it is free and sound; never waits.
  std::pair<TryOutcome, std::optional<Lock>> try_lock() {
    std::unique_lock<std::mutex> held(mutex_, std::try_to_lock);
    if (!held.owns_lock()) return {TryOutcome::Busy, std::nullopt};
    if (poisoned_.load()) return {TryOutcome::Poisoned, std::nullopt};
    return {TryOutcome::Acquired, Lock(this, std::move(held))};
  }

  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace kw
