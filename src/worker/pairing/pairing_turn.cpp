/*
 * Passes one mutex, shared through the worker state, between holders as a movable lock, and counts
 * pair commands so a shutdown can wait for them to end.
 */
#include "worker/pairing/pairing_turn.hpp"

#include <utility>

#include "core/log/log.hpp"

namespace ombrel::worker {

std::optional<PairingTurn> PairingTurn::take(core::Guarded<WorkerState>& state, const std::stop_token& stop) {
  // Copied out under a brief read lock, so the wait below doesn't block a holder that needs the
  // worker state to finish.
  std::shared_ptr<core::TimedMutex> mutex;
  const core::Clock* clock = nullptr;
  {
    const auto view = state.read();
    mutex = view->unpair_finish;
    clock = view->clock;
  }
  if (!mutex->try_lock_until(*clock, core::kNoDeadline, stop)) return std::nullopt;
  return PairingTurn(std::move(mutex));
}

std::optional<PairingTurn> PairingTurn::try_take(const WorkerState& locked) {
  if (!locked.unpair_finish->try_lock()) return std::nullopt;
  return PairingTurn(locked.unpair_finish);
}

PairingTurn& PairingTurn::operator=(PairingTurn&& other) noexcept {
  if (this != &other) {
    // The turn held so far is released first; the moved-from one is left empty, so its destructor
    // unlocks nothing.
    if (mutex_) mutex_->unlock();
    mutex_ = std::move(other.mutex_);
  }
  return *this;
}

PairingTurn::~PairingTurn() {
  if (mutex_) mutex_->unlock();
}

PairingUnderWay::PairingUnderWay(core::Guarded<WorkerState>& state) : state_(state) {
  ++state_.lock()->pairings_under_way;
}

// The write section raises the state's changes, which the shutdown's wait watches.
PairingUnderWay::~PairingUnderWay() { --state_.lock()->pairings_under_way; }

bool wait_for_pairings(core::Guarded<WorkerState>& state, const core::Clock& clock, core::MonoTime deadline) {
  while (true) {
    // Read before the count: a pairing that ends between the check and the wait has already moved
    // the generation past this one.
    const auto seen = state.changes().generation();
    auto view = state.try_read_until(clock, deadline);
    if (!view) return false;
    if ((*view)->pairings_under_way == 0) return true;
    if (clock.now() >= deadline) {
      log::warn(log::target::kLib,
                "shutdown: a pairing did not end in time; a device the backend registers for it stays on the "
                "account");
      return false;
    }
    // Let go before waiting, because a pairing needs the write lock to count itself out.
    view.reset();
    (void)state.changes().wait_until(clock, deadline, seen);
  }
}

}  // namespace ombrel::worker
