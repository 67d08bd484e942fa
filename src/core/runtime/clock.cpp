/*
 * Supplies the waiting that clocks share and the process-wide real clock. A sleep is a wait on a
 * monitor that nothing else can notify, so it goes through Monitor into the clock's own wait_on,
 * and a clock that replaces wait_on governs sleeps too.
 */
#include "core/runtime/clock.hpp"

#include <time.h>

#include "core/runtime/monitor.hpp"
#include "core/saturating.hpp"

namespace ombrel::core {

MonoTime Clock::deadline_after(Duration delay) const { return saturating_add(now(), delay); }

bool Clock::sleep_until(MonoTime deadline, const std::stop_token& stop) const {
  const Monitor monitor;
  auto lock = monitor.lock();
  // The test never holds, so just the deadline or a stop ends this wait. A stop requested by the
  // time it returns gives false, even if the deadline has passed as well.
  monitor.wait_until(lock, *this, deadline, stop, [] { return false; });
  return !stop.stop_requested();
}

bool Clock::sleep_for(Duration delay, const std::stop_token& stop) const {
  return sleep_until(deadline_after(delay), stop);
}

namespace {

class RealClock final : public Clock {
 public:
  MonoTime now() const override { return std::chrono::steady_clock::now(); }
  BootTime boot_now() const override {
    timespec now{};
    // CLOCK_BOOTTIME can't fail on Linux with a valid pointer.
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return BootTime(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
  }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }

 private:
  void wait_on(const std::shared_ptr<detail::WaitCell>& cell, std::unique_lock<std::mutex>& lock,
               MonoTime deadline, const std::stop_token& stop, detail::PredicateRef ready) const override {
    // Keeps the largest time point out of the timed wait, where converting it could overflow.
    if (deadline == kNoDeadline) {
      cell->condition.wait(lock, stop, ready);
    } else {
      cell->condition.wait_until(lock, stop, deadline, ready);
    }
  }
};

}  // namespace

const Clock& real_clock() {
  static const RealClock clock;
  return clock;
}

}  // namespace ombrel::core
