#include "worker/state/pairing_call.hpp"

namespace ombrel::worker {

PairingCall::PairingCall(const PairedWork& work, const std::stop_token& task_stop)
    : forward_(task_stop, RequestStop{&source_}),
      client_(work.with_stop(source_.get_token()).client()),
      pairing_(work.on_end([this] { source_.request_stop(); })) {}

}  // namespace ombrel::worker
