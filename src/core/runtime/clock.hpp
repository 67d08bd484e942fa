// Time as the worker sees it: one injectable clock for "now", sleeps and every wait with a deadline.
//
//   Clock                       the interface: monotonic now, boot-time now, wall now, sleeps, and the wait
//                               behind Monitor
//   real_clock()                the process's clock (steady_clock, CLOCK_BOOTTIME and system_clock)
//   ManualClock                 the test clock (core/runtime/manual_clock.hpp)
//
// Every deadline is a point on the monotonic clock. Waits go through the clock so that a manual clock
// can wake them when a test moves it forward; no test sleeps for real.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <type_traits>

namespace ombrel::core {

// Time since this computer started, suspended time included (CLOCK_BOOTTIME). It never steps, and unlike
// the monotonic clock it goes on while the computer sleeps; its readings mean nothing after a restart.
// A tag: only a Clock reads it.
struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock, duration>;
  static constexpr bool is_steady = true;
};

using MonoTime = std::chrono::steady_clock::time_point;
using BootTime = BootClock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// A deadline that never comes.
inline constexpr MonoTime kNoDeadline = MonoTime::max();

namespace detail {

// The mutex and condition variable that one waitable object (a Monitor) waits on. Shared, so that a
// manual clock can still wake it after the object itself is gone.
struct WaitCell {
  std::mutex mutex;
  std::condition_variable_any condition;
};

// A non-owning reference to a readiness test, cheap to pass through a virtual call.
class PredicateRef {
 public:
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, PredicateRef> && std::is_invocable_r_v<bool, F&>)
      PredicateRef(F& predicate)
  noexcept  // NOLINT: implicit by design
      : object_(const_cast<void*>(static_cast<const void*>(&predicate))),
        call_([](void* object) { return static_cast<bool>((*static_cast<F*>(object))()); }) {}

  bool operator()() const { return call_(object_); }

 private:
  void* object_;
  bool (*call_)(void*);
};

}  // namespace detail

class Monitor;

class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic time: deadlines, periods, ages.
  virtual MonoTime now() const = 0;
  // Boot time: instants that must keep their distance across a suspend (a password's removal).
  virtual BootTime boot_now() const = 0;
  // Wall-clock time (UTC): stored times, notices, the server's clock offset.
  virtual WallTime wall_now() const = 0;

  // The deadline `delay` from now, saturating instead of overflowing.
  MonoTime deadline_after(Duration delay) const;

  // Sleeps until `deadline` on this clock. False when a stop was requested first.
  bool sleep_until(MonoTime deadline, const std::stop_token& stop = {}) const;
  bool sleep_for(Duration delay, const std::stop_token& stop = {}) const;

 private:
  friend class Monitor;

  // With `lock` holding `cell`'s mutex: blocks until `ready()` holds, `deadline` passes on this clock or a
  // stop is requested. Spurious returns are allowed; Monitor re-checks.
  virtual void wait_on(const std::shared_ptr<detail::WaitCell>& cell, std::unique_lock<std::mutex>& lock,
                       MonoTime deadline, const std::stop_token& stop, detail::PredicateRef ready) const = 0;
};

// The process's clock: std::chrono::steady_clock, CLOCK_BOOTTIME and std::chrono::system_clock.
const Clock& real_clock();

}  // namespace ombrel::core
