#include "worker/state/paired_work.hpp"

#include "core/log/log.hpp"
#include "worker/state/pairing_call.hpp"

namespace ombrel::worker {

bool PairedWork::dropped() const {
  log::debug(log::target::kWorker, "{}: the answer went with the pairing that ended", label_);
  return false;
}

bool PairedWork::call_with(const std::function<void(const api::ApiClient&)>& f) const {
  if (client_.stop.stop_requested()) return false;
  const PairingCall call(*this, client_.stop);
  // Its pairing ended before the request went out (the call's stop is raised then).
  if (call.client().stop.stop_requested()) return dropped();
  f(call.client());
  return true;
}

}  // namespace ombrel::worker
