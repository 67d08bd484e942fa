#include "lockbox/paired_key_host.hpp"

#include "config/config.hpp"

namespace ombrel::lockbox {

LockKeyState PairedLockKeyHost::copy_state() {
  return work_.read([&](const worker::WorkerState& s) {
    LockKeyState copy{s.config.device_id, s.config.lockbox_key_device_id, work_.client()};
    // Its pairing has ended: there is nothing to register a key with.
    if (!work_.holds(s)) copy.client.device_token.reset();
    return copy;
  });
}

bool PairedLockKeyHost::while_paired(const std::function<void()>& effect) {
  return work_.apply([&](worker::WorkerState&) { effect(); });
}

bool PairedLockKeyHost::call(const std::function<void(const api::ApiClient&)>& request) {
  return work_.call(request);
}

void PairedLockKeyHost::record_registered(const std::string& device_id) {
  work_.apply([&](worker::WorkerState& s) {
    // Paired anew with another device id meanwhile: the registration belongs to a device id that is gone.
    if (s.config.device_id != device_id) return;
    s.config.lockbox_key_device_id = device_id;
    config::save(s.config, s.data_dir);
  });
}

bool PairedLockKeyHost::forget_registered(const std::string& device_id) {
  return work_.apply([&](worker::WorkerState& s) {
    if (s.config.lockbox_key_device_id != device_id) return;
    s.config.lockbox_key_device_id.reset();
    config::save(s.config, s.data_dir);
  });
}

void PairedLockKeyHost::lock_key_task_ended() {
  work_.settle([](worker::WorkerState& s) { s.intake.lock_key_task_running = false; });
}

}  // namespace ombrel::lockbox
