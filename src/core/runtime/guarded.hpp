// A value that only one thread at a time may touch: the worker's "asynchronous lock".
//
//   Guarded<WorkerState> state{...};
//   auto guard = state.lock();                                 // blocks until free
//   if (auto g = state.try_lock_for(clock, 2s)) (*g)->flag = true;  // gives up after 2 s on `clock`
//   bool done = state.read()->shutting_down;                   // the same lock, read-only
//   state.with([](WorkerState& s) { s.flag = true; });        // one short write section
//
// It is also the process's plain lock for small values touched from several threads: one wrapper, so
// every shared value is reached the same way.
//
// The lock is a timed mutex whose waits follow the injected Clock, so a test can hold it and move a manual
// clock past a caller's deadline. Never hold a guard across a network or engine wait.
//
// The end of every write section (lock(), try_lock...) raises `changes()`, which wakes the tasks waiting
// for the value to change (core/runtime/change_signal.hpp); a read section (read(), try_read...) does not.
#pragma once

#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "core/runtime/change_signal.hpp"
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
  // Access to the value while the lock is held; releases it when destroyed.
  template <bool kWrites>
  class Section {
   public:
    using Value = std::conditional_t<kWrites, T, const T>;

    Section(Section&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Section& operator=(Section&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;
    ~Section() { release(); }

    Value& operator*() const { return owner_->value_; }
    Value* operator->() const { return &owner_->value_; }

    // Releases the lock early; the guard is empty afterwards.
    void release() {
      if (owner_ == nullptr) return;
      Guarded* owner = std::exchange(owner_, nullptr);
      // Raised while the lock is held: the value is surely alive, and a woken task reads it after us.
      if constexpr (kWrites) owner->changes_.raise();
      owner->mutex_.unlock();
    }

   private:
    friend class Guarded;
    explicit Section(Guarded* owner) : owner_(owner) {}
    Guarded* owner_;
  };

 public:
  using Guard = Section<true>;
  using ReadGuard = Section<false>;

  template <typename... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  [[nodiscard]] Guard lock() {
    mutex_.lock();
    return Guard(this);
  }

  // Runs `f` with the value in one write section and returns what it returns.
  template <typename F>
  decltype(auto) with(F&& f) {
    const Guard guard = lock();
    return std::forward<F>(f)(value_);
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

  // Read sections: the same lock, with const access, and no change is marked when they end.
  [[nodiscard]] ReadGuard read() {
    mutex_.lock();
    return ReadGuard(this);
  }

  [[nodiscard]] std::optional<ReadGuard> try_read_until(const Clock& clock, MonoTime deadline,
                                                        const std::stop_token& stop = {}) {
    if (!mutex_.try_lock_until(clock, deadline, stop)) return std::nullopt;
    return ReadGuard(this);
  }

  // Raised at the end of every write section; tasks wait on it for the value to change.
  ChangeSignal& changes() { return changes_; }

 private:
  TimedMutex mutex_;
  ChangeSignal changes_;
  T value_;
};

}  // namespace ombrel::core
