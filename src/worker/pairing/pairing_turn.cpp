#include "worker/pairing/pairing_turn.hpp"

#include <utility>

namespace ombrel::worker {

std::optional<PairingTurn> PairingTurn::take(core::Guarded<WorkerState>& state, const std::stop_token& stop) {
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
    if (mutex_) mutex_->unlock();
    mutex_ = std::move(other.mutex_);
  }
  return *this;
}

PairingTurn::~PairingTurn() {
  if (mutex_) mutex_->unlock();
}

}  // namespace ombrel::worker
