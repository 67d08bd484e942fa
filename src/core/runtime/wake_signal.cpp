/*
 * Stores a wake-up as a single flag under the monitor's lock, which a successful wait clears
 * before it releases that lock.
 */
#include "core/runtime/wake_signal.hpp"

#include <utility>

namespace ombrel::core {

void WakeSignal::notify() {
  {
    auto lock = monitor_.lock();
    permit_ = true;
    // Every waiter wakes, but the first to get the lock clears the permit and the others find it
    // false and wait on, so one notify() releases one wait.
    monitor_.notify_all();
  }
}

bool WakeSignal::try_take() {
  auto lock = monitor_.lock();
  return std::exchange(permit_, false);
}

bool WakeSignal::wait(const std::stop_token& stop) {
  auto lock = monitor_.lock();
  if (!monitor_.wait(lock, stop, [this] { return permit_; })) return false;
  permit_ = false;
  return true;
}

bool WakeSignal::wait_until(const Clock& clock, MonoTime deadline, const std::stop_token& stop) {
  auto lock = monitor_.lock();
  if (!monitor_.wait_until(lock, clock, deadline, stop, [this] { return permit_; })) return false;
  permit_ = false;
  return true;
}

bool WakeSignal::wait_for(const Clock& clock, Duration timeout, const std::stop_token& stop) {
  return wait_until(clock, clock.deadline_after(timeout), stop);
}

}  // namespace ombrel::core
