// What the lockbox pull needs of the application, served from App.
#pragma once

#include <stop_token>

#include "app/app.hpp"
#include "lockbox/pull.hpp"
#include "portal/env.hpp"

namespace ombrel::startup {

// The pull runs as work of one pairing (worker/state/paired_work.hpp): the state it copies has no device
// token once that pairing has ended, and its notices pass the work's gate.
class AppLockboxPullHost final : public lockbox::LockboxPullHost {
 public:
  // For the work the task was started with (the queue puller's).
  AppLockboxPullHost(app::AppHandle app, worker::PairedWork work);
  // For the pairing this computer is in now; `stop` ends the pull's backend calls (the task's stop).
  explicit AppLockboxPullHost(app::AppHandle app, std::stop_token stop = {});

  lockbox::PullState copy_state() override;
  bool add_notices(std::vector<worker::NoticeDraft> drafts) override;
  void reverify_device_token(std::string_view call) override;
  void pull_ended() override;
  const portal::PortalEnv& env() override { return env_; }

 private:
  app::AppHandle app_;
  portal::PortalEnv env_;
  worker::PairedWork work_;
};

}  // namespace ombrel::startup
