#include "worker/state/paired_work.hpp"

#include "core/log/log.hpp"

namespace ombrel::worker {

PairedWork::PairedWork(core::Guarded<WorkerState>& state, api::ApiClient client, std::string_view label,
                       std::stop_token task_stop)
    : state_(&state), client_(std::move(client)), label_(label) {
  // An unpaired client's pairing has ended already: its work ends with the task alone.
  if (!client_.device_token()) {
    client_.stop = std::move(task_stop);
    return;
  }
  stop_ = std::make_shared<const core::EitherStop>(task_stop, client_.pairing().ended());
  client_.stop = stop_->token();
}

bool PairedWork::dropped() const {
  log::debug(log::target::kWorker, "{}: the answer went with the pairing that ended", label_);
  return false;
}

bool PairedWork::call_with(const std::function<void(const api::ApiClient&)>& f) const {
  const auto over = [&] {
    if (!client_.stop.stop_requested()) return false;
    // Stopped with its task: nothing to say about a pairing.
    if (paired() && client_.pairing().ended().stop_requested()) dropped();
    return true;
  };
  // Before the request went out, it never does; while it was under way, what came back belongs to nobody.
  if (over()) return false;
  f(client_);
  return !over();
}

}  // namespace ombrel::worker
