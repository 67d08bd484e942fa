// The pairing turn: one order between a pairing, an unpair and the revokes of the devices given back. A
// pairing holds it from before its first request to the moment it is kept or has failed; an unpair holds it
// from its section under the worker-state lock to the end of its finish (owed_unpair.hpp), keychain waits
// included; a revoke (give_back.hpp) for its one try. So an unpair never deletes what a pairing under way is
// writing, a pairing never begins while an unpair is unfinished, and no revoke is out while a pairing
// registers and settles its token.
//
//   auto turn = PairingTurn::take(state);        // waits for the pairing or unpair under way; lock not held
//   auto turn = PairingTurn::try_take(locked);   // under the worker-state lock: never waits
//   const PairingUnderWay under_way(state);      // a pair command, counted from the moment it is taken
//   wait_for_pairings(state, clock, deadline)    // the shutdown's wait for the pair commands under way
//
// The person's unpair takes it before the lock and so waits for a pairing under way. The token re-check's
// unpair, which decides under the lock, only tries: when a pairing holds the turn then, that pairing finds
// the pairing number moved on and is not kept, and the unpair's finish waits for the turn.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

#include "core/runtime/guarded.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

class [[nodiscard]] PairingTurn {
 public:
  // Waits on the state's clock, without a deadline; nothing when `stop` is requested first.
  static std::optional<PairingTurn> take(core::Guarded<WorkerState>& state, const std::stop_token& stop = {});
  // Nothing when the turn is held. Worker-state lock held.
  static std::optional<PairingTurn> try_take(const WorkerState& locked);

  PairingTurn(PairingTurn&& other) noexcept : mutex_(std::move(other.mutex_)) {}
  PairingTurn& operator=(PairingTurn&& other) noexcept;
  PairingTurn(const PairingTurn&) = delete;
  PairingTurn& operator=(const PairingTurn&) = delete;
  ~PairingTurn();

 private:
  explicit PairingTurn(std::shared_ptr<core::TimedMutex> held) : mutex_(std::move(held)) {}
  // Empty once moved from.
  std::shared_ptr<core::TimedMutex> mutex_;
};

// A pair command, counted from the moment it is taken to its end, so a shutdown sees it before it may
// register a device.
class [[nodiscard]] PairingUnderWay {
 public:
  explicit PairingUnderWay(core::Guarded<WorkerState>& state);
  PairingUnderWay(const PairingUnderWay&) = delete;
  PairingUnderWay& operator=(const PairingUnderWay&) = delete;
  ~PairingUnderWay();

 private:
  core::Guarded<WorkerState>& state_;
};

// The shutdown's: until no pair command is under way, or `deadline` passes on `clock` (a worker-state lock
// held elsewhere is waited for only until then too); past it, logs "shutdown: a pairing did not end in time;
// a device the backend registers for it stays on the account" and gives false. Without the lock.
bool wait_for_pairings(core::Guarded<WorkerState>& state, const core::Clock& clock, core::MonoTime deadline);

}  // namespace ombrel::worker
