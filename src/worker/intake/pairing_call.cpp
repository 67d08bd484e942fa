/*
 * Ties one stop source to two triggers: a callback on the task's stop and a watch on the device
 * token.
 */
#include "worker/intake/pairing_call.hpp"

namespace ombrel::worker {

PairingCall::PairingCall(core::Guarded<WorkerState>& state, const std::stop_token& task_stop)
    : forward_(task_stop, RequestStop{&source_}),
      pairing_(state.watch([](const WorkerState& s) { return s.api.device_token; },
                           [this] {
                             // The flag goes up first, so code woken by the stop already finds the
                             // pairing marked as ended.
                             pairing_ended_.store(true, std::memory_order_release);
                             source_.request_stop();
                           })) {}

}  // namespace ombrel::worker
