// The records of the job-site index and of a saved job-site password.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel::portal {

enum class PortalStatus : std::uint8_t { Ok, Failed, Never, SigningIn };
enum class PortalReason : std::uint8_t { WrongPassword, NoAccount, Locked, Captcha, Unknown };
enum class PortalSource : std::uint8_t { Panel, Phone, Web };

std::string_view status_word(PortalStatus status);
std::string_view reason_word(PortalReason reason);
std::string_view source_word(PortalSource source);
// Exact, lower-case words only.
std::optional<PortalStatus> parse_status(std::string_view word);
std::optional<PortalReason> parse_reason(std::string_view word);
std::optional<PortalSource> parse_source(std::string_view word);

// One row of portals.json. No password is ever part of it.
struct PortalRow {
  std::string host;
  std::string username;
  PortalStatus status = PortalStatus::Never;
  std::optional<PortalReason> reason;
  PortalSource source = PortalSource::Panel;
  std::string updated_at;

  bool operator==(const PortalRow&) const = default;
};

}  // namespace ombrel::portal
