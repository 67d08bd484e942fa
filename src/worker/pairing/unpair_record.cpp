#include "worker/pairing/unpair_record.hpp"

#include <algorithm>
#include <system_error>

#include "core/crypto/digest.hpp"
#include "core/encoding/hex.hpp"
#include "core/files/files.hpp"
#include "core/log/log.hpp"
#include "keychain/keychain.hpp"

namespace ombrel::worker {
namespace {

// Enough to tell two tokens apart, far too little to stand for one.
constexpr std::size_t kFingerprintLength = 16;

// `parsed` says whether the bytes must read as a record to count as one.
OwedFile look_at(const std::filesystem::path& file, bool parsed) {
  std::error_code error;
  const auto type = std::filesystem::symlink_status(file, error).type();
  if (type == std::filesystem::file_type::not_found) return {};
  // Anything else that is there, or that can't be looked at, still says an unpair is owed.
  if (type != std::filesystem::file_type::regular) return {OwedFile::Kind::Damaged, {}};
  auto bytes = core::read_file(file);
  if (!bytes) return {OwedFile::Kind::Damaged, {}};
  const bool sound = !parsed || json::read<UnpairRecord>(*bytes).has_value();
  return {sound ? OwedFile::Kind::Record : OwedFile::Kind::Damaged, std::move(*bytes)};
}

// The whole unpair, the passwords too: what a record nobody can read may have asked for.
UnpairRecord whole_unpair() { return UnpairRecord{{}, {}, {}, pairing_items(), true}; }

void warn_unpersisted(std::string_view name, const std::error_code& error) {
  log::warn(log::target::kConfig, "could not persist {}: {}", name, error.message());
}

bool clear(const std::filesystem::path& file, const OwedFile& found) {
  switch (found.kind) {
    case OwedFile::Kind::Missing:
      return true;
    case OwedFile::Kind::Record: {
      std::error_code error;
      std::filesystem::remove(file, error);
      if (!error) return true;
      warn_unpersisted(file.filename().string(), error);
      return false;
    }
    case OwedFile::Kind::Damaged: {
      const auto kept = core::keep_aside(file, log::target::kConfig);
      if (kept) return true;
      warn_unpersisted(file.filename().string(), kept.error());
      return false;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> pairing_items() {
  return {std::string(keychain::kDeviceTokenAccount), std::string(keychain::kUserSessionAccount),
          std::string(keychain::kLockKeyAccount)};
}

void merge_unpairs(UnpairRecord& into, const UnpairRecord& from) {
  std::vector<std::string> items;
  for (const auto& item : pairing_items()) {
    if (std::ranges::find(into.items, item) != into.items.end() ||
        std::ranges::find(from.items, item) != from.items.end())
      items.push_back(item);
  }
  into.items = std::move(items);
  into.job_site_passwords = into.job_site_passwords || from.job_site_passwords;
  if (!into.device_id) into.device_id = from.device_id;
  if (!into.account_id) into.account_id = from.account_id;
  if (!into.token) into.token = from.token;
}

std::string token_fingerprint(std::string_view token) {
  return core::hex_lower(core::sha256(token)).substr(0, kFingerprintLength);
}

std::optional<OwedUnpair> read_owed_unpair(const std::filesystem::path& dir) {
  OwedUnpair owed{{}, look_at(dir / kUnpairOwedFile, true), look_at(dir / kForgetOwedFile, false)};
  if (owed.current.kind == OwedFile::Kind::Missing && owed.earlier.kind == OwedFile::Kind::Missing)
    return std::nullopt;
  if (owed.current.kind == OwedFile::Kind::Record) {
    owed.record = *json::read<UnpairRecord>(owed.current.bytes);
  } else if (owed.current.kind == OwedFile::Kind::Damaged) {
    owed.record = whole_unpair();
  }
  // Written only by an unpair that forgot the passwords, and never beside a pairing.
  if (owed.earlier.kind != OwedFile::Kind::Missing) merge_unpairs(owed.record, whole_unpair());
  return owed;
}

bool unpair_owed(const std::filesystem::path& dir) { return read_owed_unpair(dir).has_value(); }

bool write_owed_unpair(const std::filesystem::path& dir, const UnpairRecord& record) {
  UnpairRecord merged = record;
  const auto owed = read_owed_unpair(dir);
  if (owed) merge_unpairs(merged, owed->record);
  const std::filesystem::path target = dir / kUnpairOwedFile;
  auto written = core::create_private_dirs(dir);
  if (written && owed && owed->current.kind == OwedFile::Kind::Damaged) {
    if (auto kept = core::keep_aside(target, log::target::kConfig); !kept)
      written = std::unexpected(kept.error());
  }
  if (written) written = core::write_file_atomic(target, json::write(merged));
  if (written) return true;
  warn_unpersisted(kUnpairOwedFile, written.error());
  // A full disk still takes a file with nothing in it: the earlier version's forget record, read as the whole
  // unpair with the passwords, keeps the person's wish to forget them (without the ended pairing's names).
  if (!merged.job_site_passwords) return false;
  if (const auto marked = core::write_file_atomic(dir / kForgetOwedFile, ""); !marked) {
    warn_unpersisted(kForgetOwedFile, marked.error());
    return false;
  }
  log::warn(log::target::kConfig, "the unpair is kept as an empty {} instead", kForgetOwedFile);
  return true;
}

bool settle_owed_unpair(const std::filesystem::path& dir, const OwedUnpair& done) {
  const OwedFile current = look_at(dir / kUnpairOwedFile, true);
  const OwedFile earlier = look_at(dir / kForgetOwedFile, false);
  // Settled meanwhile by another finish of the same unpair (a pairing's).
  if (current.kind == OwedFile::Kind::Missing && earlier.kind == OwedFile::Kind::Missing) return true;
  // A later unpair wrote its own record meanwhile: it settles that itself.
  if (current != done.current || earlier != done.earlier) return false;
  const bool cleared = clear(dir / kUnpairOwedFile, current);
  return clear(dir / kForgetOwedFile, earlier) && cleared;
}

}  // namespace ombrel::worker
