/*
 * Implements the vault on top of the keychain and two map files in the data directory, one holding
 * the time each previous copy was made and one the last stored box id per host. During a save the
 * caller first asks saved_iat, then keep_previous if a password exists, then save, all under the
 * same turn. A previous copy lives in the keychain under the host plus a suffix, and its age only
 * in the map file, so keep_previous and prune_lockbox_prev must keep the two in step.
 */
#include "lockbox/vault.hpp"

#include <fmt/format.h>

#include "config/map_file.hpp"
#include "core/crypto/secure_buffer.hpp"
#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "core/saturating.hpp"
#include "keychain/keychain.hpp"
#include "portal/password.hpp"

namespace ombrel::lockbox {
namespace {

// A saved secret read for its time only; a missing `iat` reads as 0.
struct Iat {
  std::int64_t iat = 0;
  static constexpr auto json_record() { return json::record("Iat", json::defaulted("iat", &Iat::iat)); }
};

std::string previous_account(const std::string& host) {
  return host + std::string(keychain::kPreviousSuffix);
}

// Strictly less: a copy 604,799 seconds old is inside the window, one of 604,800 is not. A kept_at
// later than now gives a negative age and counts as inside.
bool within_previous_copy_window(std::int64_t now, std::int64_t kept_at) {
  return core::widen(now) - core::widen(kept_at) < kPreviousCopySeconds;
}

// Drops the late-answer channel on every path (the value zeroes itself).
struct ScopedRead {
  keychain::TimedRead read;
  explicit ScopedRead(keychain::TimedRead r) : read(std::move(r)) { read.late.reset(); }
  ScopedRead(const ScopedRead&) = delete;
  ScopedRead& operator=(const ScopedRead&) = delete;
};

}  // namespace

SavedIat FileVault::saved_iat(const portal::SaveTurn& /*turn*/, const std::string& host) {
  const ScopedRead item(env_.keychain.read_portal_item(host));
  switch (item.read.kind) {
    case keychain::TimedRead::Kind::Absent:
      return SavedIat::none();
    case keychain::TimedRead::Kind::Failed:
    // A failed read must not look like an empty slot, or the box would be saved over a password
    // nobody could compare it with.
    case keychain::TimedRead::Kind::TimedOut:
      return SavedIat::timed_out();
    case keychain::TimedRead::Kind::Value:
      break;
  }
  // Only an object counts; the record reader would also take the array form.
  if (json::Reader probe(item.read.value.text()); probe.peek() != json::Next::Object) return SavedIat::none();
  const auto parsed = json::read<Iat>(item.read.value.text());
  // An object without `iat` counts as saved at time 0, so a box is compared with it and it is
  // copied first; text that does not parse counts as nothing saved.
  return parsed ? SavedIat::saved(parsed->iat) : SavedIat::none();
}

bool FileVault::keep_previous(const portal::SaveTurn& /*turn*/, const std::string& host) {
  const std::int64_t now = env_.unix_now();
  const auto kept = config::read_number_map(env_.data_dir, config::kLockboxPrevFile);
  // The map entry alone is no proof of a copy. If the keychain item turns out to be absent,
  // control falls through and a fresh copy is made.
  if (const auto entry = kept.find(host);
      entry != kept.end() && within_previous_copy_window(now, entry->second)) {
    const ScopedRead previous(env_.keychain.read_portal_item(previous_account(host)));
    switch (previous.read.kind) {
      case keychain::TimedRead::Kind::Value:
        return true;  // a copy younger than 7 days stays as it is
      case keychain::TimedRead::Kind::Failed:
      case keychain::TimedRead::Kind::TimedOut:
        return false;
      case keychain::TimedRead::Kind::Absent:
        break;
    }
  }

  const ScopedRead current(env_.keychain.read_portal_item(host));
  if (current.read.kind != keychain::TimedRead::Kind::Value) return false;

  // The time is recorded before the copy is written. If the keychain write then fails, the
  // leftover entry is harmless: the next call finds the item absent and copies again. In the
  // reverse order, a copy could exist without an entry, and pruning would never find it.
  const auto recorded = config::update_number_map(env_.data_dir, config::kLockboxPrevFile,
                                                  [&](config::NumberMap& map) { map[host] = now; });
  if (!recorded) return false;
  return env_.keychain.set_portal_item(previous_account(host), current.read.value.text()).has_value();
}

std::optional<std::string> FileVault::stored_box_id(const std::string& host) {
  const auto stored = config::read_string_map(env_.data_dir, config::kLockboxStoredFile);
  const auto entry = stored.find(host);
  if (entry == stored.end()) return std::nullopt;
  return entry->second;
}

void FileVault::set_stored_box_id(const std::string& host, const std::string& box_id) {
  // A failure only means the same box, delivered again, is saved again.
  (void)config::update_string_map(env_.data_dir, config::kLockboxStoredFile,
                                  [&](config::StringMap& map) { map[host] = box_id; });
}

bool FileVault::save(const portal::SaveTurn& turn, const std::string& host, std::string_view username,
                     std::string_view password, portal::PortalSource source, std::int64_t sealed_at) {
  portal::PortalSaveInput input;
  input.link_or_host = host;
  input.username.assign(username);
  input.password.reserve(password.size());
  input.password.assign(password);
  input.replace = true;
  // The sealing time is passed on, not the current time, so the order of opening does not decide
  // which password is newer.
  input.typed_at = sealed_at;
  return portal::save_password(turn, env_, input, source).has_value();
}

void prune_lockbox_prev(const portal::PortalEnv& env, std::int64_t now) {
  std::vector<std::string> expired;
  const auto written =
      config::update_number_map(env.data_dir, config::kLockboxPrevFile, [&](config::NumberMap& map) {
        for (auto entry = map.begin(); entry != map.end();) {
          if (within_previous_copy_window(now, entry->second)) {
            ++entry;
          } else {
            // The host is copied out before erase destroys the entry; erase returns the next
            // position, so this branch does not advance by itself.
            expired.push_back(entry->first);
            entry = map.erase(entry);
          }
        }
      });
  if (!written) {
    log::warn(log::target::kConfig, "could not persist {}: {}", config::kLockboxPrevFile,
              written.error().message());
    // Expired entries are still in the file, so a later run can find them and try again.
    return;
  }
  for (const auto& host : expired) env.keychain.delete_portal_item(previous_account(host));
}

}  // namespace ombrel::lockbox
