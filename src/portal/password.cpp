/*
 * Saves a job-site password and reads it back. The secret goes to the keychain as JSON under the
 * normalised host, while the index gets a row without the password. A save holds its turn from the
 * first check to the index update, so no other save can slip between them.
 */
#include "portal/password.hpp"

#include <algorithm>
#include <cassert>

#include "core/crypto/secure_buffer.hpp"
#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "portal/host.hpp"
#include "portal/index.hpp"
#include "portal/text.hpp"

namespace ombrel::portal {
namespace {

// Room for the secret's JSON with every character escaped, so writing it never reallocates and
// leaves a stray copy of the password behind.
constexpr std::size_t kSecretJsonRoom = 6 * (kMaxUsernameBytes + kMaxPasswordBytes) + 256;

}  // namespace

std::string_view save_error_code(SaveError error) {
  switch (error) {
    case SaveError::NotWorkday:
      return "not_workday";
    case SaveError::BadInput:
      return "bad_input";
    case SaveError::StoreFailed:
      return "store_failed";
  }
  // Reached only by a value outside the enum; without a default case the compiler can warn about a
  // new error left out above.
  return "store_failed";
}

PortalSaveInput::~PortalSaveInput() {
  core::cleanse(username);
  core::cleanse(password);
}

// Takes the turn itself. A caller already holding one must use the overload below, or it would
// wait for its own turn without end.
std::expected<PortalRow, SaveError> save_password(const PortalEnv& env, const PortalSaveInput& input,
                                                  PortalSource source) {
  const SaveTurn turn = env.take_save_turn();
  return save_password(turn, env, input, source);
}

std::expected<PortalRow, SaveError> save_password([[maybe_unused]] const SaveTurn& turn, const PortalEnv& env,
                                                  const PortalSaveInput& input, PortalSource source) {
  assert(turn.belongs_to(env.locks));
  const auto host = normalize_host(input.link_or_host);
  if (!host) return std::unexpected(SaveError::NotWorkday);

  const std::string_view username = trim(input.username);
  if (username.empty() || username.size() > kMaxUsernameBytes || has_control(username)) {
    return std::unexpected(SaveError::BadInput);
  }
  // Unlike the user name, the password is not trimmed: spaces at its ends are kept and count
  // towards the limit.
  if (input.password.empty() || input.password.size() > kMaxPasswordBytes) {
    return std::unexpected(SaveError::BadInput);
  }

  const auto rows = load_index(env.data_dir);
  const bool known =
      std::any_of(rows.begin(), rows.end(), [&](const PortalRow& row) { return row.host == *host; });
  // A known host needs `replace`; a new one needs room. With 500 rows a new host is refused, but a
  // replacement still goes through.
  if (known ? !input.replace : rows.size() >= kMaxIndexRows) return std::unexpected(SaveError::BadInput);

  std::string secret_json;
  secret_json.reserve(kSecretJsonRoom);
  {
    json::Writer writer(secret_json);
    writer.begin_object();
    writer.key("username");
    writer.string(username);
    writer.key("password");
    writer.string(input.password);
    writer.key("iat");
    writer.integer(input.typed_at.value_or(env.unix_now()));
    writer.key("source");
    writer.string(json::enum_name(source));
    writer.end_object();
  }
  // The keychain comes first, so a failed store leaves the index as it was. A failed index write
  // is only logged, and the save still succeeds.
  const auto written = env.keychain.set_portal_item(*host, secret_json);
  // Wiped before the result is looked at, so the failure path leaves no copy here either.
  core::cleanse(secret_json);
  if (!written) {
    log::warn(log::target::kPortal, "a job site password could not be stored: {}", written.error());
    return std::unexpected(SaveError::StoreFailed);
  }

  // A replaced password also starts again at Never, since the old sign-in status says nothing
  // about the new one.
  PortalRow row{*host,
                std::string(username),
                PortalStatus::Never,
                std::nullopt,
                source,
                rfc3339_utc(env.clock.wall_now())};
  upsert_row(env, *host, row);
  return row;
}

SecretRead read_portal_secret(const PortalEnv& env, const std::string& host) {
  auto read = env.keychain.read_portal_item(host);
  read.late.reset();
  SecretRead result;
  switch (read.kind) {
    case keychain::TimedRead::Kind::Absent:
      result.kind = SecretRead::Kind::Absent;
      break;
    case keychain::TimedRead::Kind::Failed:
      result.kind = SecretRead::Kind::Failed;
      break;
    case keychain::TimedRead::Kind::TimedOut:
      result.kind = SecretRead::Kind::TimedOut;
      break;
    case keychain::TimedRead::Kind::Value: {
      auto parsed = json::read<PortalSecret>(read.value.text());
      if (parsed) {
        result.kind = SecretRead::Kind::Secret;
        result.secret = std::move(*parsed);
      } else {
        // A stored value that does not parse is reported as if there were none, not as a failed
        // read.
        result.kind = SecretRead::Kind::Absent;
      }
      break;
    }
  }
  return result;
}

}  // namespace ombrel::portal
