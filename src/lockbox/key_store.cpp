/*
 * Reads and writes this computer's lock key as one JSON item in the keychain. A read has a
 * deadline, and its result keeps an answer without a usable key apart from no answer, since
 * ensure_lock_key makes a new key only on the former. A write has two halves: the first builds the
 * record and hands it over, the second waits for the outcome, and store_lock_key runs both in
 * turn.
 */
#include "lockbox/key_store.hpp"

#include "core/crypto/secure_buffer.hpp"
#include "core/encoding/hex.hpp"
#include "core/json/json.hpp"

namespace ombrel::lockbox {
namespace {

constexpr core::ThreadName kReadThread = "keychain-read";
constexpr std::string_view kReadTimeoutWarning =
    "the keychain did not answer in {}s — starting on the pairing screen; this is usually an unanswered "
    "access "
    "prompt";

// The item's record; its secret text is zeroed when it goes.
struct StoredLockboxKey {
  std::string device_id;
  std::string sk;

  // Declaring the destructor would suppress the implicit moves, and a move would then copy the
  // secret. Declaring the copy and move constructors in turn removes the implicit default one, so
  // all are spelled out.
  StoredLockboxKey() = default;
  StoredLockboxKey(const StoredLockboxKey&) = default;
  StoredLockboxKey(StoredLockboxKey&&) = default;
  StoredLockboxKey& operator=(const StoredLockboxKey&) = default;
  StoredLockboxKey& operator=(StoredLockboxKey&&) = default;
  ~StoredLockboxKey() { core::cleanse(sk); }

  static constexpr auto json_record() {
    return json::record("StoredLockboxKey", json::required("device_id", &StoredLockboxKey::device_id),
                        json::required("sk", &StoredLockboxKey::sk));
  }
};

}  // namespace

LockKeyRead read_lock_key(const keychain::Keychain& keychain, const std::string& device_id) {
  auto read =
      keychain.read_bounded(keychain.service(), keychain::kLockKeyAccount, kReadThread, kReadTimeoutWarning);
  read.late.reset();
  LockKeyRead result;
  switch (read.kind) {
    // Neither outcome tells whether a key exists. Reported as NoUsableKey, it would lead
    // ensure_lock_key to write a new key over one that may still be there.
    case keychain::TimedRead::Kind::TimedOut:
    case keychain::TimedRead::Kind::Failed:
      result.kind = LockKeyRead::Kind::Unanswered;
      break;
    // The result starts as NoUsableKey, so this break and the early ones below report exactly
    // that.
    case keychain::TimedRead::Kind::Absent:
      break;
    case keychain::TimedRead::Kind::Value: {
      const auto stored = json::read<StoredLockboxKey>(read.value.text());
      // A record left by another device id counts as no key, and the next store replaces it.
      if (!stored || stored->device_id != device_id) break;
      const auto secret = core::hex_decode_secret(stored->sk);
      if (!secret || secret->size() != kX25519KeySize) break;
      // The item holds no public key; it is recomputed from the secret.
      if (auto key = key_from_secret(device_id, secret->view())) {
        result.kind = LockKeyRead::Kind::Usable;
        result.key = std::move(*key);
      }
      break;
    }
  }
  return result;
}

std::expected<void, std::string> store_lock_key(const keychain::Keychain& keychain, const LockKey& key) {
  return finish_store_lock_key(begin_store_lock_key(keychain, key));
}

keychain::PendingWrite begin_store_lock_key(const keychain::Keychain& keychain, const LockKey& key) {
  std::string sk = core::hex_lower(key.secret.view());
  std::string text;
  // Room for the whole record, so writing it never leaves a copy of the secret behind.
  text.reserve(sk.size() + 6 * key.device_id.size() + 64);
  {
    json::Writer writer(text);
    writer.begin_object();
    writer.key("device_id");
    writer.string(key.device_id);
    writer.key("sk");
    writer.string(sk);
    writer.end_object();
  }
  core::cleanse(sk);
  auto write = keychain.begin_set(keychain.service(), keychain::kLockKeyAccount, text);
  // Zeroed before returning, so this text does not live on while the caller waits for the write.
  core::cleanse(text);
  return write;
}

std::expected<void, std::string> finish_store_lock_key(keychain::PendingWrite write) {
  const auto written = std::move(write).wait();
  if (written) return {};
  // An unavailable keychain's text is passed on unchanged; other failures are prefixed with what
  // was being done.
  if (written.error().kind == keychain::KeychainError::Kind::Unavailable)
    return std::unexpected(written.error().text());
  return std::unexpected("could not write the lock key: " + written.error().detail);
}

}  // namespace ombrel::lockbox
