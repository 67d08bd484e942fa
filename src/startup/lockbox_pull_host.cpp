#include "startup/lockbox_pull_host.hpp"

#include "worker/intake/token_recheck.hpp"

namespace ombrel::startup {

AppLockboxPullHost::AppLockboxPullHost(app::AppHandle app, std::stop_token stop)
    : app_(std::move(app)), env_(app::portal_env(*app_)), stop_(std::move(stop)) {}

lockbox::PullState AppLockboxPullHost::copy_state() {
  auto state = app_->worker_state->lock();
  lockbox::PullState copy{state->config.device_id, state->config.account_id, state->api};
  copy.client.stop = stop_;
  return copy;
}

void AppLockboxPullHost::add_notices(std::vector<worker::NoticeDraft> drafts) {
  auto state = app_->worker_state->lock();
  for (auto& draft : drafts) {
    worker::add_notice(*state, draft.kind, draft.severity, std::move(draft.title), std::move(draft.detail),
                       std::move(draft.link), std::move(draft.portal_host));
  }
}

void AppLockboxPullHost::reverify_device_token(std::string_view call) {
  worker::reverify_device_token(*app_->worker_state, call);
}

void AppLockboxPullHost::pull_ended() { app_->worker_state->lock()->intake.lockbox_pull_running = false; }

}  // namespace ombrel::startup
