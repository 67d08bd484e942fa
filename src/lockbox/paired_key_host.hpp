// The lock-key routine's host as work of one pairing (worker/state/paired_work.hpp): the state it copies
// has no device token once that pairing has ended, and the keychain write, the upload and the registration
// (and the dropping of a stale one) each pass the work's gate when they happen.
//
//   PairedLockKeyHost host(work, keychain);
//   ensure_lock_key(host);
#pragma once

#include "lockbox/ensure_key.hpp"
#include "worker/state/paired_work.hpp"

namespace ombrel::lockbox {

class PairedLockKeyHost : public LockKeyHost {
 public:
  // `keychain` must outlive the host.
  PairedLockKeyHost(worker::PairedWork work, const keychain::Keychain& keychain)
      : work_(std::move(work)), keychain_(keychain) {}

  LockKeyState copy_state() override;
  bool while_paired(const std::function<void()>& effect) override;
  bool call(const std::function<void(const api::ApiClient&)>& request) override;
  void record_registered(const std::string& device_id) override;
  bool forget_registered(const std::string& device_id) override;
  const keychain::Keychain& keychain() override { return keychain_; }
  void lock_key_task_ended() override;

 private:
  worker::PairedWork work_;
  const keychain::Keychain& keychain_;
};

}  // namespace ombrel::lockbox
