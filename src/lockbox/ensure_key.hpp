// Making sure this computer has a lock key for its device id and that the backend knows its public half.
//
//   ensure_lock_key(host)   the routine run at a paired start, after pairing and from the queue puller
//   upload_key(pk, client)  "worker-register/lockbox/key" with retries
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "api/backend_paths.hpp"
#include "api/client.hpp"
#include "keychain/keychain.hpp"
#include "lockbox/lock_key.hpp"

namespace ombrel::lockbox {

inline constexpr std::string_view kKeyUploadFunction = api::kLockboxKeyFunction;

// What the routine reads of the worker state, copied under its lock.
struct LockKeyState {
  std::optional<std::string> device_id;
  std::optional<std::string> lockbox_key_device_id;
  api::ApiClient client;
};

// The application's side of the routine. Each call takes and releases the worker-state lock itself;
// none is made while a keychain or network call runs.
//
// The routine is work of the pairing it began in (worker/state/paired_work.hpp), and each of its effects
// passes that pairing's gate when it happens: the key is written to the keychain only through
// while_paired, and uploaded only through call. So an unpair during a slow keychain read or write leaves
// no key of the ended pairing behind, and nothing is sent for it.
class LockKeyHost {
 public:
  virtual ~LockKeyHost() = default;
  virtual LockKeyState copy_state() = 0;
  // Runs `effect` only while the routine's pairing holds, in the section an unpair takes; whether it ran.
  // The effect is quick: a keychain write taken on there is waited for after.
  virtual bool while_paired(const std::function<void()>& effect) = 0;
  // Makes `request` only while the routine's pairing holds, with a client whose stop is raised when that
  // pairing ends; whether it was made.
  virtual bool call(const std::function<void(const api::ApiClient&)>& request) = 0;
  // Records the device id as registered and saves the settings, unless the settings' device id has
  // changed since the copy.
  virtual void record_registered(const std::string& device_id) = 0;
  // Drops the record that the device id's key is registered and saves the settings, only while the
  // routine's pairing holds (and only when the record still names that id); whether the pairing held.
  virtual bool forget_registered(const std::string& device_id) = 0;
  virtual const keychain::Keychain& keychain() = 0;
  // Clears the flag the queue puller set when it started the lock-key task.
  virtual void lock_key_task_ended() = 0;
};

enum class UploadResult : std::uint8_t { Registered, KeySet, RetryLater };

UploadResult upload_key(const PublicKey& public_key, const api::ApiClient& client);

// One run at a time in the whole process; a run that waited re-reads the state and the stored key. The
// record that a key is registered follows the key: a device id recorded as registered whose key the
// keychain answers it does not hold (an unpair deleted it, and the next pairing got the same id back) is
// registered anew with a new key. A keychain that fails or does not answer changes nothing.
void ensure_lock_key(LockKeyHost& host);

// The queue puller's task: one run, then its flag is cleared however the run ended.
void lock_key_task(LockKeyHost& host);

// The lock code of the key stored for this device id (the panel's fingerprint), or nothing when there is
// no usable key or the keychain does not answer.
std::optional<std::string> derive_lock_code(const keychain::Keychain& keychain, const std::string& device_id);

}  // namespace ombrel::lockbox
