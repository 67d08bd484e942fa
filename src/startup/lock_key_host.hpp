// What the lock-key routine needs of the application, served from App; and the lock-key check that set-up
// starts on a paired start.
#pragma once

#include <stop_token>

#include "app/app.hpp"
#include "lockbox/ensure_key.hpp"

namespace ombrel::startup {

// The routine runs as work of one pairing (worker/state/paired_work.hpp): the state it copies has no
// device token once that pairing has ended, and the registration is recorded only through the work's gate.
class AppLockKeyHost final : public lockbox::LockKeyHost {
 public:
  // For the work the task was started with (the queue puller's).
  AppLockKeyHost(app::AppHandle app, worker::PairedWork work)
      : app_(std::move(app)), work_(std::move(work)) {}
  // For the pairing this computer is in now; `stop` ends the backend calls.
  explicit AppLockKeyHost(app::AppHandle app, std::stop_token stop = {})
      : app_(std::move(app)),
        work_(worker::PairedWork::begin(*app_->worker_state, "lockbox key", std::move(stop))) {}

  lockbox::LockKeyState copy_state() override;
  void record_registered(const std::string& device_id) override;
  const keychain::Keychain& keychain() override;
  void lock_key_task_ended() override;

 private:
  app::AppHandle app_;
  worker::PairedWork work_;
};

// Makes sure this computer's lock key exists and is registered with the backend, once per device id.
void lock_key_check(const app::AppHandle& app, std::stop_token stop);

}  // namespace ombrel::startup
