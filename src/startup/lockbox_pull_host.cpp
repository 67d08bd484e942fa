/*
 * Serves the lockbox pull from the worker state. State reads and writes go through `work_`, which
 * ties them to the pairing the pull was started for, and the token recheck is given the same work.
 */
#include "startup/lockbox_pull_host.hpp"

#include "worker/intake/token_recheck.hpp"

namespace ombrel::startup {

AppLockboxPullHost::AppLockboxPullHost(app::AppHandle app, worker::PairedWork work)
    : app_(std::move(app)), env_(app::portal_env(*app_)), work_(std::move(work)) {}

AppLockboxPullHost::AppLockboxPullHost(app::AppHandle app, std::stop_token stop)
    : AppLockboxPullHost(app,
                         worker::PairedWork::begin(*app->worker_state, "lockbox pull", std::move(stop))) {}

lockbox::PullState AppLockboxPullHost::copy_state() {
  return work_.read([&](const worker::WorkerState& s) {
    lockbox::PullState copy{s.config.device_id, s.config.account_id, work_.client()};
    // An offset that was not measured is left out, so the copy keeps the default of `PullState`.
    if (s.run.clock_offset.measured) copy.clock_offset = s.run.clock_offset;
    // Its pairing has ended: the pull belongs to no pairing any more.
    if (!work_.holds(s)) copy.client = copy.client.outside_pairing();
    return copy;
  });
}

bool AppLockboxPullHost::add_notices(std::vector<worker::NoticeDraft> drafts) {
  // The drafts' texts are moved into the state inside the callback, and the result is the answer
  // of `apply` itself.
  return work_.apply([&](worker::WorkerState& s) {
    for (auto& draft : drafts) {
      worker::add_notice(s, draft.kind, draft.severity, std::move(draft.title), std::move(draft.detail),
                         std::move(draft.link), std::move(draft.portal_host));
    }
  });
}

void AppLockboxPullHost::reverify_device_token(std::string_view call) {
  worker::reverify_device_token(work_, call);
}

void AppLockboxPullHost::pull_ended() {
  work_.settle([](worker::WorkerState& s) { s.intake.lockbox_pull_running = false; });
}

}  // namespace ombrel::startup
