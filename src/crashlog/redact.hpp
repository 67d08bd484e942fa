// Masks secrets in text before it is written to a log, a crash marker or a report.
#pragma once

#include <string>
#include <string_view>

namespace ombrel::crashlog {

// Every device token the backend issues starts with this text.
inline constexpr std::string_view kDeviceTokenPrefix = "odt_";
inline constexpr std::string_view kDeviceTokenMask = "[redacted]";
inline constexpr std::string_view kJwtMask = "[redacted-jwt]";
inline constexpr std::string_view kJwtLead = "eyJ";

// The text with device tokens and JWT-like tokens masked; spaces and every other byte stay as they
// were. Works on any bytes (UTF-8 or not) and never fails.
std::string redact(std::string_view text);

}  // namespace ombrel::crashlog
