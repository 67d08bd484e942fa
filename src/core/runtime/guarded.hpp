// A value that only one thread at a time may touch: the worker's "asynchronous lock".
//
//   Guarded<WorkerState> state{...};
//   auto guard = state.lock();                                 // blocks until free
//   if (auto g = state.try_lock_for(clock, 2s)) (*g)->flag = true;  // gives up after 2 s on `clock`
//
// The lock is a timed mutex whose waits follow the injected Clock, so a test can hold it and move a manual
// clock past a caller's deadline. Never hold a guard across a network or engine wait.
#pragma once

#include <optional>
#include <stop_token>
#include <utility>

#include "core/runtime/clock.hpp"
#include "core/runtime/monitor.hpp"

namespace ombrel::core {

// A timed mutex (Lockable and, against a Clock, timed-lockable).
class TimedMutex {
 public:
  TimedMutex() = default;
  TimedMutex(const TimedMutex&) = delete;
  TimedMutex& operator=(const TimedMutex&) = delete;

  void lock();
  bool try_lock();
  // False when `deadline` passes on `clock`, or a stop is requested, before the mutex is free.
  bool try_lock_until(const Clock& clock, MonoTime deadline, const std::stop_token& stop = {});
  bool try_lock_for(const Clock& clock, Duration timeout, const std::stop_token& stop = {});
  void unlock();

 private:
  Monitor monitor_;
  bool held_ = false;
};

template <typename T>
class Guarded {
 public:
  // Access to the value while the lock is held; releases it when destroyed.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

    // Releases the lock early; the guard is empty afterwards.
    void release() {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->mutex_.unlock();
    }

   private:
    friend class Guarded;
    explicit Guard(Guarded* owner) : owner_(owner) {}
    Guarded* owner_;
  };

  template <typename... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  [[nodiscard]] Guard lock() {
    mutex_.lock();
    return Guard(this);
  }

  [[nodiscard]] std::optional<Guard> try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    return Guard(this);
  }

  [[nodiscard]] std::optional<Guard> try_lock_until(const Clock& clock, MonoTime deadline,
                                                    const std::stop_token& stop = {}) {
    if (!mutex_.try_lock_until(clock, deadline, stop)) return std::nullopt;
    return Guard(this);
  }

  [[nodiscard]] std::optional<Guard> try_lock_for(const Clock& clock, Duration timeout,
                                                  const std::stop_token& stop = {}) {
    return try_lock_until(clock, clock.deadline_after(timeout), stop);
  }

 private:
  TimedMutex mutex_;
  T value_;
};

}  // namespace ombrel::core
