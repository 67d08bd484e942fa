// The written-down unpair: from the moment an unpair starts until the keychain has confirmed every item it
// owes gone, a record in the data directory says so. While it is there this computer is unpaired, also for
// a program started later, whatever the keychain still holds. It never holds a secret.
//
//   write_owed_unpair(dir, record)    first thing an unpair does; merged with an unpair still owed
//   read_owed_unpair(dir)             nothing when no unpair is owed
//   unpair_owed(dir)                  whether one is
//   settle_owed_unpair(dir, done)     once everything `done` names is gone
//   token_fingerprint(token)          tells a device token apart without giving it away
//
// An earlier version recorded only an unfinished forget of the job-site passwords, in kForgetOwedFile: such
// a file is read as an owed unpair that forgets the passwords. A record that can't be read (damaged, a
// folder in its place) is read as the whole unpair owed, the passwords too, and is kept aside once done.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"

namespace ombrel::worker {

inline constexpr std::string_view kUnpairOwedFile = "unpair_owed.json";
inline constexpr std::string_view kForgetOwedFile = "forget_passwords_owed.json";

struct UnpairRecord {
  // The pairing that ended.
  std::optional<std::string> device_id;
  std::optional<std::string> account_id;
  std::optional<std::string> token;  // token_fingerprint of its device token; none when none was held
  // The keychain items of the application's service still owed.
  std::vector<std::string> items;
  // The person asked to forget every saved job-site password as well.
  bool job_site_passwords = false;

  bool operator==(const UnpairRecord&) const = default;

  static constexpr auto json_record() {
    return json::record("UnpairRecord", json::optional("device_id", &UnpairRecord::device_id),
                        json::optional("account_id", &UnpairRecord::account_id),
                        json::optional("token", &UnpairRecord::token),
                        json::required("items", &UnpairRecord::items),
                        json::defaulted("job_site_passwords", &UnpairRecord::job_site_passwords));
  }
};

// What one of the two files looked like when read: settling compares it with what is there then.
struct OwedFile {
  enum class Kind { Missing, Record, Damaged };
  Kind kind = Kind::Missing;
  std::string bytes;  // for Record and for a damaged regular file

  bool operator==(const OwedFile&) const = default;
};

struct OwedUnpair {
  UnpairRecord record;
  OwedFile current;  // kUnpairOwedFile
  OwedFile earlier;  // kForgetOwedFile
};

// "device-token", "user-session" and "lockbox-key": what every unpair owes.
std::vector<std::string> pairing_items();

std::string token_fingerprint(std::string_view token);

// Both unpairs in `into`: the items of both, in the order every unpair lists them; the forget if either asks
// for it; the ended pairing's names where `into` has none.
void merge_unpairs(UnpairRecord& into, const UnpairRecord& from);

std::optional<OwedUnpair> read_owed_unpair(const std::filesystem::path& dir);
bool unpair_owed(const std::filesystem::path& dir);

// Writes the record (temporary file, rename, 0600), merged with an unpair already owed: the items and the
// forget of both, the ended pairing's names where this record has none. A damaged record is kept aside
// first. After the warning "could not persist unpair_owed.json: {}", an unpair that forgets the passwords is
// kept as an empty kForgetOwedFile, which a full disk still takes. False when neither was written.
// Worker-state lock held.
bool write_owed_unpair(const std::filesystem::path& dir, const UnpairRecord& record);

// Removes the files that said what `done` read (a damaged one is kept aside), unless a later unpair changed
// them meanwhile. True when no unpair is owed any more. Worker-state lock held.
bool settle_owed_unpair(const std::filesystem::path& dir, const OwedUnpair& done);

}  // namespace ombrel::worker
