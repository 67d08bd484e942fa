/*
 * Keeps three times under one mutex, together with a list of the waits blocked on this clock. A
 * wait enters through wait_on(), which lists it and then sleeps on its own cell's condition.
 * advance() moves the times, takes the due waits off the list and wakes their cells. A cell's
 * mutex comes before the clock's, so neither function holds the clock's mutex while it takes or
 * waits on a cell.
 */
#include "core/runtime/manual_clock.hpp"

#include <algorithm>
#include <vector>

#include "core/saturating.hpp"

namespace ombrel::core {

ManualClock::ManualClock(WallTime wall_start, MonoTime mono_start)
    : mono_(mono_start), boot_(mono_start.time_since_epoch()), wall_(wall_start) {}

ManualClock::~ManualClock() = default;

MonoTime ManualClock::now() const {
  const std::lock_guard lock(mutex_);
  return mono_;
}

BootTime ManualClock::boot_now() const {
  const std::lock_guard lock(mutex_);
  return boot_;
}

WallTime ManualClock::wall_now() const {
  const std::lock_guard lock(mutex_);
  return wall_;
}

void ManualClock::advance(Duration step) {
  std::vector<std::shared_ptr<detail::WaitCell>> due;
  {
    const std::lock_guard lock(mutex_);
    mono_ = saturating_add(mono_, step);
    boot_ = saturating_add(boot_, step);
    wall_ = saturating_add(wall_, step);
    for (auto it = parked_.begin(); it != parked_.end();) {
      // A deadline is due once the clock reaches it: a wait parked 2 s ahead stays through a first
      // step of 1 s and is taken off by the second.
      if ((*it)->deadline <= mono_) {
        // The copied pointer keeps the cell's mutex and condition alive for the loop below, even
        // if the waiting object is destroyed meanwhile.
        due.push_back((*it)->cell);
        it = parked_.erase(it);
      } else {
        ++it;
      }
    }
    parked_changed_.notify_all();
  }
  // Taking each wait's own mutex orders the wake-up after the wait's last look at the time, so it is
  // never lost. The clock's mutex is not held here: waits take their mutex first, then the clock's.
  for (const auto& cell : due) {
    const std::lock_guard cell_lock(cell->mutex);
    cell->condition.notify_all();
  }
}

void ManualClock::set_wall(WallTime time) {
  const std::lock_guard lock(mutex_);
  wall_ = time;
}

void ManualClock::suspend(Duration span) {
  const std::lock_guard lock(mutex_);
  boot_ = saturating_add(boot_, span);
  wall_ = saturating_add(wall_, span);
}

std::size_t ManualClock::parked() const {
  const std::lock_guard lock(mutex_);
  return parked_.size();
}

std::size_t ManualClock::parks() const {
  const std::lock_guard lock(mutex_);
  return parks_;
}

bool ManualClock::wait_for_parked(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return parked_changed_.wait_for(lock, timeout, [&] { return parked_.size() >= count; });
}

MonoTime ManualClock::next_deadline() const {
  const std::lock_guard lock(mutex_);
  MonoTime earliest = kNoDeadline;
  for (const auto& entry : parked_) earliest = std::min(earliest, entry->deadline);
  return earliest;
}

void ManualClock::wait_on(const std::shared_ptr<detail::WaitCell>& cell, std::unique_lock<std::mutex>& lock,
                          MonoTime deadline, const std::stop_token& stop, detail::PredicateRef ready) const {
  auto entry = std::make_shared<Parked>(Parked{deadline, cell});
  {
    const std::lock_guard clock_lock(mutex_);
    parked_.push_back(entry);
    ++parks_;
    parked_changed_.notify_all();
  }

  // Reads the time anew, since advance() may have passed the deadline after the caller's check but
  // before the entry was listed; it would then have found nothing to wake.
  cell->condition.wait(lock, stop, [&] { return ready() || now() >= deadline; });

  {
    const std::lock_guard clock_lock(mutex_);
    const auto it = std::find(parked_.begin(), parked_.end(), entry);
    // The entry is already gone when advance() found it due; it is still here when the wait ended
    // through `ready` or a stop.
    if (it != parked_.end()) parked_.erase(it);
    parked_changed_.notify_all();
  }
}

}  // namespace ombrel::core
