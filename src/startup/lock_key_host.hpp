// What the lock-key routine needs of the application, served from App; and the lock-key check that set-up
// starts on a paired start.
#pragma once

#include <stop_token>

#include "app/app.hpp"
#include "lockbox/ensure_key.hpp"

namespace ombrel::startup {

class AppLockKeyHost final : public lockbox::LockKeyHost {
 public:
  // `stop` ends the task's backend calls.
  explicit AppLockKeyHost(app::AppHandle app, std::stop_token stop = {})
      : app_(std::move(app)), stop_(std::move(stop)) {}

  lockbox::LockKeyState copy_state() override;
  void record_registered(const std::string& device_id) override;
  const keychain::Keychain& keychain() override;
  void lock_key_task_ended() override;

 private:
  app::AppHandle app_;
  std::stop_token stop_;
};

// Makes sure this computer's lock key exists and is registered with the backend, once per device id.
void lock_key_check(const app::AppHandle& app, std::stop_token stop);

}  // namespace ombrel::startup
