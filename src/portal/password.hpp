// Saving a job-site password (panel, phone or web) and reading one back.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "portal/env.hpp"
#include "portal/records.hpp"

namespace ombrel::portal {

inline constexpr std::size_t kMaxUsernameBytes = 254;
inline constexpr std::size_t kMaxPasswordBytes = 512;

enum class SaveError : std::uint8_t { NotWorkday, BadInput, StoreFailed };
// "not_workday", "bad_input", "store_failed": the reply code of the panel command.
std::string_view save_error_code(SaveError error);

// The password is zeroed when the input goes.
struct PortalSaveInput {
  std::string link_or_host;
  std::string username;
  std::string password;
  bool replace = false;
  // When the password was typed, for one that arrives sealed; unset, the save time is now. Whether a
  // later box supersedes this password is decided against it.
  std::optional<std::int64_t> typed_at;

  ~PortalSaveInput();
};

// Checks the input, writes the secret to the host's keychain item and the row (status "never") to the
// index. An index write failure is only logged: the password stays saved. Runs in a save turn of its own,
// so its check (host known, room left) still holds when it writes.
std::expected<PortalRow, SaveError> save_password(const PortalEnv& env, const PortalSaveInput& input,
                                                  PortalSource source);
// The same within a turn the caller holds, for a caller whose own checks belong to the same step.
std::expected<PortalRow, SaveError> save_password(const SaveTurn& turn, const PortalEnv& env,
                                                  const PortalSaveInput& input, PortalSource source);

// A saved secret read with the keychain's deadline. A value that does not parse reads as Absent; a
// keychain that failed is kept apart from one that has no item.
struct SecretRead {
  enum class Kind : std::uint8_t { Secret, Absent, Failed, TimedOut };
  Kind kind = Kind::Absent;
  PortalSecret secret;
};
SecretRead read_portal_secret(const PortalEnv& env, const std::string& host);

}  // namespace ombrel::portal
