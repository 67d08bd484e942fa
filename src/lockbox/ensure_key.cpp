#include "lockbox/ensure_key.hpp"

#include <mutex>

#include "api/edge_call.hpp"
#include "core/encoding/base64.hpp"
#include "core/log/log.hpp"
#include "lockbox/key_store.hpp"

namespace ombrel::lockbox {
namespace {

struct KeyUploadRequest {
  std::string public_key;
  std::string idempotency_key;
  static constexpr auto json_record() {
    return json::record("KeyUploadRequest", json::required("public_key", &KeyUploadRequest::public_key),
                        json::required("idempotency_key", &KeyUploadRequest::idempotency_key));
  }
};

struct LockboxKeyResponse {
  std::string key_id;
  static constexpr auto json_record() {
    return json::record("LockboxKeyResponse", json::required("key_id", &LockboxKeyResponse::key_id));
  }
};

std::mutex& lock_key_guard() {
  static std::mutex guard;
  return guard;
}

}  // namespace

UploadResult upload_key(const PublicKey& public_key, const api::ApiClient& client) {
  const KeyUploadRequest request{core::base64url_encode(public_key), api::new_idempotency_key()};
  const auto reply = api::edge_call_retrying<LockboxKeyResponse>(client, kKeyUploadFunction, request,
                                                                 api::kNeedsDeviceToken);
  if (reply) return UploadResult::Registered;
  const std::string code = reply.error().code_text();
  if (code == "E_LOCKBOX_KEY_SET") {
    log::warn(log::target::kLockbox,
              "lockbox: the server holds another key for this computer; re-pair to fix");
    return UploadResult::KeySet;
  }
  log::warn(log::target::kLockbox, "lockbox: key upload failed ({}); will retry", code);
  return UploadResult::RetryLater;
}

void ensure_lock_key(LockKeyHost& host) {
  // Two runs at once could each make and store a key, and the later would replace a key already
  // registered; the guard keeps the whole sequence to one run.
  const std::scoped_lock guard(lock_key_guard());

  const LockKeyState state = host.copy_state();
  if (!state.device_id || !state.client.device_token) return;
  const std::string& device_id = *state.device_id;

  LockKeyRead read = read_lock_key(host.keychain(), device_id);
  // A later run tries again; a key recorded as registered is never replaced on a keychain failure.
  if (read.kind == LockKeyRead::Kind::Unanswered) return;
  if (state.lockbox_key_device_id == device_id) {
    if (read.kind == LockKeyRead::Kind::Usable) return;
    // The keychain holds no key of this id any more: the record went stale with it. Dropping it first
    // lets the queue puller try again should this run not get the new key registered.
    log::info(log::target::kLockbox, "lockbox: the registered lock key is gone; making a new one");
    if (!host.forget_registered(device_id)) return;
  }

  LockKey key;
  if (read.kind == LockKeyRead::Kind::Usable) {
    key = std::move(*read.key);
  } else {
    auto fresh = derive_key_pair();
    if (!fresh) {
      log::warn(log::target::kLockbox, "lockbox: could not store a new lock key");
      return;
    }
    key = std::move(*fresh);
    key.device_id = device_id;
    // Taken on in the gate's section: an unpair that comes after it deletes the key after it is written.
    std::optional<keychain::PendingWrite> write;
    if (!host.while_paired([&] { write.emplace(begin_store_lock_key(host.keychain(), key)); })) return;
    if (!finish_store_lock_key(std::move(*write))) {
      log::warn(log::target::kLockbox, "lockbox: could not store a new lock key");
      return;
    }
  }

  std::optional<UploadResult> uploaded;
  host.call([&](const api::ApiClient& client) { uploaded = upload_key(key.public_key, client); });
  if (!uploaded) return;
  switch (*uploaded) {
    case UploadResult::Registered:
    case UploadResult::KeySet:
      host.record_registered(device_id);
      break;
    case UploadResult::RetryLater:
      break;
  }
}

void lock_key_task(LockKeyHost& host) {
  struct Ended {
    LockKeyHost& host;
    ~Ended() { host.lock_key_task_ended(); }
  } ended{host};
  ensure_lock_key(host);
}

std::optional<std::string> derive_lock_code(const keychain::Keychain& keychain,
                                            const std::string& device_id) {
  const LockKeyRead read = read_lock_key(keychain, device_id);
  if (read.kind != LockKeyRead::Kind::Usable) return std::nullopt;
  return lock_code(read.key->public_key);
}

}  // namespace ombrel::lockbox
