#include "startup/lock_key_host.hpp"

#include "config/config.hpp"

namespace ombrel::startup {

lockbox::LockKeyState AppLockKeyHost::copy_state() {
  return work_.read([&](const worker::WorkerState& s) {
    lockbox::LockKeyState copy{s.config.device_id, s.config.lockbox_key_device_id, work_.client()};
    // Its pairing has ended: there is nothing to register a key with.
    if (!work_.holds(s)) copy.client.device_token.reset();
    return copy;
  });
}

void AppLockKeyHost::record_registered(const std::string& device_id) {
  work_.apply([&](worker::WorkerState& s) {
    // Paired anew with another device id meanwhile: the registration belongs to a device id that is gone.
    if (s.config.device_id != device_id) return;
    s.config.lockbox_key_device_id = device_id;
    config::save(s.config, s.data_dir);
  });
}

const keychain::Keychain& AppLockKeyHost::keychain() { return app_->keychain(); }

void AppLockKeyHost::lock_key_task_ended() {
  work_.settle([](worker::WorkerState& s) { s.intake.lock_key_task_running = false; });
}

void lock_key_check(const app::AppHandle& app, std::stop_token stop) {
  AppLockKeyHost host(app, std::move(stop));
  lockbox::ensure_lock_key(host);
}

}  // namespace ombrel::startup
