/*
 * Keeps ownership in `held_` and takes the monitor's lock just long enough to read or change that
 * flag, so a holder blocks other lockers through the flag and not through the monitor.
 */
#include "core/runtime/guarded.hpp"

namespace ombrel::core {

void TimedMutex::lock() {
  auto lock = monitor_.lock();
  // An empty stop token never requests a stop, so this returns only once the mutex is free.
  monitor_.wait(lock, std::stop_token{}, [this] { return !held_; });
  held_ = true;
}

bool TimedMutex::try_lock() {
  auto lock = monitor_.lock();
  if (held_) return false;
  held_ = true;
  return true;
}

bool TimedMutex::try_lock_until(const Clock& clock, MonoTime deadline, const std::stop_token& stop) {
  auto lock = monitor_.lock();
  const bool free = monitor_.wait_until(lock, clock, deadline, stop, [this] { return !held_; });
  if (!free) return false;
  held_ = true;
  return true;
}

bool TimedMutex::try_lock_for(const Clock& clock, Duration timeout, const std::stop_token& stop) {
  return try_lock_until(clock, clock.deadline_after(timeout), stop);
}

void TimedMutex::unlock() {
  {
    auto lock = monitor_.lock();
    held_ = false;
    monitor_.notify_all();
  }
}

}  // namespace ombrel::core
