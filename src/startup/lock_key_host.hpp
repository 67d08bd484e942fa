// What the lock-key routine needs of the application, served from App; and the lock-key check that set-up
// starts on a paired start.
#pragma once

#include <stop_token>

#include "app/app.hpp"
#include "lockbox/paired_key_host.hpp"

namespace ombrel::startup {

// The routine as work of one pairing (lockbox/paired_key_host.hpp), with the application's keychain.
class AppLockKeyHost final : public lockbox::PairedLockKeyHost {
 public:
  // For the work the task was started with (the queue puller's).
  AppLockKeyHost(const app::AppHandle& app, worker::PairedWork work)
      : PairedLockKeyHost(std::move(work), app->keychain()), app_(app) {}
  // For the pairing this computer is in now; `stop` ends the backend calls.
  explicit AppLockKeyHost(const app::AppHandle& app, std::stop_token stop = {})
      : PairedLockKeyHost(worker::PairedWork::begin(*app->worker_state, "lockbox key", std::move(stop)),
                          app->keychain()),
        app_(app) {}

 private:
  // Keeps the keychain alive.
  app::AppHandle app_;
};

// Makes sure this computer's lock key exists and is registered with the backend, once per device id.
void lock_key_check(const app::AppHandle& app, std::stop_token stop);

}  // namespace ombrel::startup
