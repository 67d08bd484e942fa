/*
 * Joins both stops in stop_, declared first because client_ is built from its token.
 */
#include "worker/state/pairing_call.hpp"

namespace ombrel::worker {

PairingCall::PairingCall(const PairedWork& work, const std::stop_token& task_stop)
    : stop_(task_stop, work.client().pairing().ended()), client_(work.with_stop(stop_.token()).client()) {}

}  // namespace ombrel::worker
