// Expired-hold recovery: a hold whose review window ran out while this computer was asleep or offline is
// filled again. The server reports it, in the account's settings (`expired_holds`) or as a heartbeat's
// "refill_hold" command; each report becomes one entry of `refills`, which the hold runner fills again
// before it renews the hold, and one notice for the person.
#pragma once

#include <cstdint>
#include <string>

#include "core/runtime/guarded.hpp"
#include "worker/state/paired_work.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

// A hold the server let expire.
struct ExpiredHoldReport {
  std::string hold_id;
  std::string pick_id;
  std::int64_t refill_count = 0;

  bool operator==(const ExpiredHoldReport&) const = default;
};

// A hold that has been refilled this often is not recovered again.
inline constexpr std::int64_t kRecoverRefillsBelow = 2;

// The pick comes from the held-pick cache, or else from the server's refill state (worker-hold/refill
// without fields). Nothing happens for a hold that is open here or already waiting for a refill, or that
// was refilled twice. The caller waits for it; callers run reports one at a time. The lock is never held
// across the cache read or the call. `work` is the work that brought the report: the call passes its gate
// (it and its retries end with the pairing, or at the work's stop), and a report whose pairing ended is
// not recovered.
void recover_expired_hold(const PairedWork& work, const ExpiredHoldReport& report);

}  // namespace ombrel::worker
