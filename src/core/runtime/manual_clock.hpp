// A clock that only moves when a test moves it.
//
//   advance(step)        moves all three clocks forward and wakes every wait whose deadline has passed
//   set_wall(time)       the wall clock jumps (the person set the time, a time sync); the others stay
//   suspend(span)        the computer sleeps: the wall and boot-time clocks move on, the monotonic one
//                        stays, so no wait's deadline comes any nearer
//   parked()             how many waits on this clock are blocked now
//   parks()              how many waits have blocked on it so far: a task woken for nothing parks again
//   wait_for_parked(n)   blocks (with a real time-out) until n waits are parked, so a test knows that a
//                        thread has reached its sleep before it moves the clock
//   next_deadline()      the earliest deadline of the waits parked now, so a test knows when they wake
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

#include "core/runtime/clock.hpp"

namespace ombrel::core {

class ManualClock final : public Clock {
 public:
  // 2025-01-01T00:00:00Z on the wall clock, one day after the epoch on the monotonic clock, and as much on
  // the boot-time clock (nothing suspended yet).
  static constexpr WallTime kDefaultWallStart = WallTime(std::chrono::seconds(1'735'689'600));
  static constexpr MonoTime kDefaultMonoStart = MonoTime(std::chrono::hours(24));

  ManualClock() : ManualClock(kDefaultWallStart) {}
  explicit ManualClock(WallTime wall_start, MonoTime mono_start = kDefaultMonoStart);
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  MonoTime now() const override;
  BootTime boot_now() const override;
  WallTime wall_now() const override;

  void advance(Duration step);
  void set_wall(WallTime time);
  void suspend(Duration span);

  std::size_t parked() const;
  std::size_t parks() const;
  bool wait_for_parked(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // kNoDeadline when no wait is parked, or none has a deadline.
  MonoTime next_deadline() const;

 private:
  struct Parked {
    MonoTime deadline;
    std::shared_ptr<detail::WaitCell> cell;
  };

  void wait_on(const std::shared_ptr<detail::WaitCell>& cell, std::unique_lock<std::mutex>& lock,
               MonoTime deadline, const std::stop_token& stop, detail::PredicateRef ready) const override;

  mutable std::mutex mutex_;
  mutable std::condition_variable parked_changed_;
  MonoTime mono_;
  BootTime boot_;
  WallTime wall_;
  // Waits blocked now. A wait whose deadline passed is taken off by advance(), so it no longer counts.
  mutable std::list<std::shared_ptr<Parked>> parked_;
  mutable std::size_t parks_ = 0;
};

}  // namespace ombrel::core
