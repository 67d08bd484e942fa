// The stop of one backend call that a task makes for its work (worker/state/paired_work.hpp): the
// task's own stop, or the end of the work's pairing (an unpair, or a new pairing: the stop its
// api::Pairing raises), whichever comes first. So a long poll that the server holds ends at once when the
// worker quits or is unpaired; whatever it brought then stops at the work's gate.
//
//   const PairedWork work = PairedWork::begin(state, "worker-queue", stop);
//   const PairingCall call(work, stop);
//   auto answer = api::pull_queue(call.client(), ...);
//   if (stop.stop_requested()) return;
//   work.update([&](WorkerState& s) { ... });
#pragma once

#include <stop_token>

#include "api/client.hpp"
#include "core/runtime/either_stop.hpp"
#include "worker/state/paired_work.hpp"

namespace ombrel::worker {

class PairingCall {
 public:
  PairingCall(const PairedWork& work, const std::stop_token& task_stop);
  PairingCall(const PairingCall&) = delete;
  PairingCall& operator=(const PairingCall&) = delete;

  // The work's client with this stop.
  const api::ApiClient& client() const { return client_; }

 private:
  core::EitherStop stop_;
  api::ApiClient client_;
};

}  // namespace ombrel::worker
