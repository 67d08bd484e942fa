#include "startup/lock_key_host.hpp"

#include "config/config.hpp"

namespace ombrel::startup {

lockbox::LockKeyState AppLockKeyHost::copy_state() {
  auto state = app_->worker_state->lock();
  lockbox::LockKeyState copy{state->config.device_id, state->config.lockbox_key_device_id, state->api};
  copy.client.stop = stop_;
  return copy;
}

void AppLockKeyHost::record_registered(const std::string& device_id) {
  auto state = app_->worker_state->lock();
  // Unpaired or paired anew meanwhile: the registration belongs to a device id that is gone.
  if (state->config.device_id != device_id) return;
  state->config.lockbox_key_device_id = device_id;
  config::save(state->config, state->data_dir);
}

const keychain::Keychain& AppLockKeyHost::keychain() { return app_->keychain(); }

void AppLockKeyHost::lock_key_task_ended() {
  app_->worker_state->lock()->intake.lock_key_task_running = false;
}

void lock_key_check(const app::AppHandle& app, std::stop_token stop) {
  AppLockKeyHost host(app, std::move(stop));
  lockbox::ensure_lock_key(host);
}

}  // namespace ombrel::startup
