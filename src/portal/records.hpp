// The records of the job-site index and of a saved job-site password.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"

namespace ombrel::portal {

enum class PortalStatus : std::uint8_t { Ok, Failed, Never, SigningIn };
enum class PortalReason : std::uint8_t { WrongPassword, NoAccount, Locked, Captcha, Unknown };
enum class PortalSource : std::uint8_t { Panel, Phone, Web };

constexpr auto json_enum(json::tag<PortalStatus>) {
  return json::enumeration<PortalStatus>("PortalStatus", {"ok", "failed", "never", "signing_in"});
}
constexpr auto json_enum(json::tag<PortalReason>) {
  return json::enumeration<PortalReason>("PortalReason",
                                         {"wrong_password", "no_account", "locked", "captcha", "unknown"});
}
constexpr auto json_enum(json::tag<PortalSource>) {
  return json::enumeration<PortalSource>("PortalSource", {"panel", "phone", "web"});
}

// One row of portals.json. No password is ever part of it.
struct PortalRow {
  std::string host;
  std::string username;
  PortalStatus status = PortalStatus::Never;
  std::optional<PortalReason> reason;
  PortalSource source = PortalSource::Panel;
  std::string updated_at;  // UTC, RFC 3339, whole seconds, "Z"

  bool operator==(const PortalRow&) const = default;

  static constexpr auto json_record() {
    return json::record(
        "PortalRow", json::required("host", &PortalRow::host),
        json::required("username", &PortalRow::username), json::required("status", &PortalRow::status),
        json::optional("reason", &PortalRow::reason).omit_when_empty(),
        json::required("source", &PortalRow::source), json::required("updated_at", &PortalRow::updated_at));
  }
};

// A saved job-site account: the value of the host's keychain item. Its strings are zeroed when it
// goes, whether it was copied, moved or read.
struct PortalSecret {
  std::string username;
  std::string password;
  std::int64_t iat = 0;  // Unix seconds when it was saved
  PortalSource source = PortalSource::Panel;

  PortalSecret() = default;
  PortalSecret(const PortalSecret&) = default;
  PortalSecret(PortalSecret&&) = default;
  PortalSecret& operator=(const PortalSecret&) = default;
  PortalSecret& operator=(PortalSecret&&) = default;
  ~PortalSecret();

  static constexpr auto json_record() {
    return json::record("PortalSecret", json::required("username", &PortalSecret::username),
                        json::required("password", &PortalSecret::password),
                        json::required("iat", &PortalSecret::iat),
                        json::required("source", &PortalSecret::source));
  }
};

}  // namespace ombrel::portal
