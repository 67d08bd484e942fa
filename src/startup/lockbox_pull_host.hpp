// What the lockbox pull needs of the application, served from App.
#pragma once

#include <stop_token>

#include "app/app.hpp"
#include "lockbox/paired_pull_host.hpp"

namespace ombrel::startup {

// The pull runs as work of one pairing (lockbox/paired_pull_host.hpp), with the application's job-site
// password store.
class AppLockboxPullHost final : public lockbox::PairedLockboxPullHost {
 public:
  // For the work the task was started with (the queue puller's).
  AppLockboxPullHost(const app::AppHandle& app, worker::PairedWork work)
      : PairedLockboxPullHost(std::move(work), app::portal_env(*app)), app_(app) {}
  // For the pairing this computer is in now; `stop` ends the pull's backend calls (the task's stop).
  explicit AppLockboxPullHost(const app::AppHandle& app, std::stop_token stop = {})
      : AppLockboxPullHost(app,
                           worker::PairedWork::begin(*app->worker_state, "lockbox pull", std::move(stop))) {}

 private:
  // Keeps what the portal env refers to alive.
  app::AppHandle app_;
};

}  // namespace ombrel::startup
