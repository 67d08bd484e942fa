/*
 * Links the lockbox pull to the worker state through one PairedWork, which carries the state
 * reads, the notices, the backend calls and the token check.
 */
#include "lockbox/paired_pull_host.hpp"

#include "worker/intake/token_recheck.hpp"

namespace ombrel::lockbox {

PullState PairedLockboxPullHost::copy_state() {
  // The ids, the client and the pairing check come from one read, so the copy describes a single
  // state.
  return work_.read([&](const worker::WorkerState& s) {
    PullState copy{s.config.device_id, s.config.account_id, work_.client()};
    // An unmeasured offset is not copied, which leaves the field as PullState initialises it.
    if (s.run.clock_offset.measured) copy.clock_offset = s.run.clock_offset;
    // Its pairing has ended: the pull belongs to no pairing any more.
    if (!work_.holds(s)) copy.client = copy.client.outside_pairing();
    return copy;
  });
}

bool PairedLockboxPullHost::add_notices(std::vector<worker::NoticeDraft> drafts) {
  return work_.apply([&](worker::WorkerState& s) {
    // The whole batch is added in one apply, and each draft is moved from.
    for (auto& draft : drafts) {
      worker::add_notice(s, std::move(draft));
    }
  });
}

bool PairedLockboxPullHost::call(const std::function<void(const api::ApiClient&)>& request) {
  return work_.call(request);
}

void PairedLockboxPullHost::reverify_device_token(std::string_view call) {
  worker::reverify_device_token(work_, call);
}

void PairedLockboxPullHost::pull_ended() {
  work_.settle([](worker::WorkerState& s) { s.intake.lockbox_pull_running = false; });
}

}  // namespace ombrel::lockbox
