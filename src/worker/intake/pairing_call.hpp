// The stop of one backend call that a long-lived task makes for the pairing it holds: the task's own
// stop, or the end of that pairing (an unpair, or a pairing with a new token), whichever comes first. So
// a long poll that the server holds ends at once when the worker quits or is unpaired, and what it
// would have brought for the old pairing is never applied to the new one.
//
//   const PairingCall call(state, stop);               // before the client is copied
//   api::ApiClient client = state.read()->api;
//   client.stop = call.token();
//   auto answer = api::pull_queue(client, ...);
//   if (stop.stop_requested()) return;
//   auto guard = state.lock();
//   if (call.pairing_ended()) ...                      // under the lock: final for this section
#pragma once

#include <atomic>
#include <stop_token>

#include "core/runtime/guarded.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

class PairingCall {
 public:
  // Not with a section of `state` held.
  PairingCall(core::Guarded<WorkerState>& state, const std::stop_token& task_stop);
  PairingCall(const PairingCall&) = delete;
  PairingCall& operator=(const PairingCall&) = delete;

  // The stop to call with.
  std::stop_token token() const { return source_.get_token(); }

  // The device token changed since the call was set up (the task's own stop aside). Read under the
  // worker-state lock, it holds until that section ends.
  bool pairing_ended() const { return pairing_ended_.load(std::memory_order_acquire); }

 private:
  struct RequestStop {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };

  std::stop_source source_;
  std::atomic<bool> pairing_ended_{false};
  std::stop_callback<RequestStop> forward_;
  core::Guarded<WorkerState>::Watch pairing_;
};

}  // namespace ombrel::worker
