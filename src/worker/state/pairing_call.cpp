#include "worker/state/pairing_call.hpp"

namespace ombrel::worker {

PairingCall::PairingCall(const PairedWork& work, const std::stop_token& task_stop)
    : task_(task_stop, RequestStop{&source_}),
      pairing_(work.client().pairing().ended(), RequestStop{&source_}),
      client_(work.with_stop(source_.get_token()).client()) {}

}  // namespace ombrel::worker
