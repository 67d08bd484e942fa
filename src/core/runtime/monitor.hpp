// A mutex with a condition to wait on, against any Clock: the building block of the waiting primitives.
//
//   auto lock = monitor.lock();
//   bool ready = monitor.wait_until(lock, clock, deadline, stop, [&] { return !queue.empty(); });
//   ...change the state and call monitor.notify_all(), both under the lock
#pragma once

#include <mutex>
#include <stop_token>

#include "core/runtime/clock.hpp"

namespace ombrel::core {

class Monitor {
 public:
  Monitor() : cell_(std::make_shared<detail::WaitCell>()) {}
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  [[nodiscard]] std::unique_lock<std::mutex> lock() const { return std::unique_lock(cell_->mutex); }

  // Wakes every wait. Call it with the lock held: a waiter that wakes may destroy the object at once,
  // and holding the lock keeps it waiting until the notification is done.
  void notify_all() const { cell_->condition.notify_all(); }

  // With `lock` from lock(): waits until `ready()` holds, `deadline` passes on `clock` or `stop` is
  // requested. Returns `ready()` as it stands at the end, under the lock.
  template <typename Predicate>
  bool wait_until(std::unique_lock<std::mutex>& lock, const Clock& clock, MonoTime deadline,
                  const std::stop_token& stop, Predicate ready) const {
    while (!ready()) {
      if (stop.stop_requested() || clock.now() >= deadline) return false;
      clock.wait_on(cell_, lock, deadline, stop, detail::PredicateRef(ready));
    }
    return true;
  }

  // Without a deadline: waits until `ready()` holds or `stop` is requested.
  template <typename Predicate>
  bool wait(std::unique_lock<std::mutex>& lock, const std::stop_token& stop, Predicate ready) const {
    return cell_->condition.wait(lock, stop, ready);
  }

 private:
  std::shared_ptr<detail::WaitCell> cell_;
};

}  // namespace ombrel::core
