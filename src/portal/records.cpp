#include "portal/records.hpp"

#include <array>
#include <utility>

namespace ombrel::portal {
namespace {

template <typename Enum, std::size_t N>
std::optional<Enum> find_word(const std::array<std::pair<Enum, std::string_view>, N>& table,
                              std::string_view word) {
  for (const auto& [value, text] : table) {
    if (text == word) return value;
  }
  return std::nullopt;
}

template <typename Enum, std::size_t N>
std::string_view word_of(const std::array<std::pair<Enum, std::string_view>, N>& table, Enum value) {
  for (const auto& [candidate, text] : table) {
    if (candidate == value) return text;
  }
  return {};
}

constexpr std::array<std::pair<PortalStatus, std::string_view>, 4> kStatuses{{
    {PortalStatus::Ok, "ok"},
    {PortalStatus::Failed, "failed"},
    {PortalStatus::Never, "never"},
    {PortalStatus::SigningIn, "signing_in"},
}};
constexpr std::array<std::pair<PortalReason, std::string_view>, 5> kReasons{{
    {PortalReason::WrongPassword, "wrong_password"},
    {PortalReason::NoAccount, "no_account"},
    {PortalReason::Locked, "locked"},
    {PortalReason::Captcha, "captcha"},
    {PortalReason::Unknown, "unknown"},
}};
constexpr std::array<std::pair<PortalSource, std::string_view>, 3> kSources{{
    {PortalSource::Panel, "panel"},
    {PortalSource::Phone, "phone"},
    {PortalSource::Web, "web"},
}};

}  // namespace

std::string_view status_word(PortalStatus status) { return word_of(kStatuses, status); }
std::string_view reason_word(PortalReason reason) { return word_of(kReasons, reason); }
std::string_view source_word(PortalSource source) { return word_of(kSources, source); }
std::optional<PortalStatus> parse_status(std::string_view word) { return find_word(kStatuses, word); }
std::optional<PortalReason> parse_reason(std::string_view word) { return find_word(kReasons, word); }
std::optional<PortalSource> parse_source(std::string_view word) { return find_word(kSources, word); }

}  // namespace ombrel::portal
