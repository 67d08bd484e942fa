// What the lockbox pull needs of the application, served from App.
#pragma once

#include <stop_token>

#include "app/app.hpp"
#include "lockbox/pull.hpp"
#include "portal/env.hpp"

namespace ombrel::startup {

class AppLockboxPullHost final : public lockbox::LockboxPullHost {
 public:
  // `stop` ends the pull's backend calls (the task's stop).
  explicit AppLockboxPullHost(app::AppHandle app, std::stop_token stop = {});

  lockbox::PullState copy_state() override;
  void add_notices(std::vector<worker::NoticeDraft> drafts) override;
  void reverify_device_token(std::string_view call) override;
  void pull_ended() override;
  const portal::PortalEnv& env() override { return env_; }

 private:
  app::AppHandle app_;
  portal::PortalEnv env_;
  std::stop_token stop_;
};

}  // namespace ombrel::startup
