// How a backend call fails: `ApiError`, the error body the backend refuses a call with, and the
// failure line logged for a refusal.
//
//   ApiError::unreachable()          no usable answer (transport failure, time-out, body cut short)
//   ApiError::coded(code, status, m) the backend (or the client for it) refused with an error code
//   ApiError::malformed()            a 2xx answer that did not match the expected record
//   error.code_text()                "E_UNREACHABLE", the code, or "E_INTERNAL"
//   fmt::format("{}", error)         "unreachable", the code, or "malformed response"
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/error.hpp"
#include "core/json/free_value.hpp"
#include "core/json/record.hpp"

namespace ombrel::api {

// Error codes the client itself produces; every other code comes from the backend unchanged.
inline constexpr std::string_view kDeviceTokenInvalid = "E_DEVICE_TOKEN_INVALID";
inline constexpr std::string_view kGatewayAuth = "E_GATEWAY_AUTH";
inline constexpr std::string_view kInternal = "E_INTERNAL";
inline constexpr std::string_view kUnreachable = "E_UNREACHABLE";
inline constexpr std::string_view kRefreshFailed = "E_REFRESH_FAILED";

// Messages and string details are cut to this many characters (code points).
inline constexpr std::size_t kMessageLimit = 200;

class ApiError {
 public:
  enum class Kind : std::uint8_t { Unreachable, Coded, Malformed };

  static ApiError unreachable() { return ApiError(Kind::Unreachable, {}, 0, std::nullopt); }
  static ApiError malformed() { return ApiError(Kind::Malformed, {}, 0, std::nullopt); }
  static ApiError coded(std::string code, std::uint16_t status,
                        std::optional<std::string> message = std::nullopt) {
    return ApiError(Kind::Coded, std::move(code), status, std::move(message));
  }

  Kind kind() const { return kind_; }
  bool is_coded() const { return kind_ == Kind::Coded; }
  // For Coded; empty / 0 / none otherwise.
  const std::string& code() const { return code_; }
  std::uint16_t status() const { return status_; }
  const std::optional<std::string>& message() const { return message_; }

  // "E_UNREACHABLE" for Unreachable, "E_INTERNAL" for Malformed, the code for Coded.
  std::string code_text() const;
  // "unreachable", the code, or "malformed response".
  std::string display() const;
  // "Unreachable", `Coded { code: "E_X", status: 409, message: Some("m") }`, "Malformed".
  std::string debug() const;
  // Transport failures, HTTP 429 and HTTP 5xx are worth another attempt.
  bool is_retryable() const;
  // The backend refused the device token ("E_DEVICE_TOKEN_INVALID"), or there was none to send.
  bool rejects_device_token() const;

  bool operator==(const ApiError&) const = default;

 private:
  ApiError(Kind kind, std::string code, std::uint16_t status, std::optional<std::string> message)
      : kind_(kind), code_(std::move(code)), status_(status), message_(std::move(message)) {}

  Kind kind_;
  std::string code_;
  std::uint16_t status_;
  std::optional<std::string> message_;
};

// The body of a refused edge call: {"error": {"code", "message", "detail"}}.
struct ApiErrorInner {
  std::string code;
  std::optional<std::string> message;
  std::optional<nlohmann::json> detail;

  static constexpr auto json_record() {
    return json::record("ApiErrorInner", json::required("code", &ApiErrorInner::code),
                        json::optional("message", &ApiErrorInner::message),
                        json::optional("detail", &ApiErrorInner::detail));
  }
};

struct ApiErrorBody {
  ApiErrorInner error;

  static constexpr auto json_record() {
    return json::record("ApiErrorBody", json::required("error", &ApiErrorBody::error));
  }
};

std::expected<ApiErrorBody, json::Error> parse_error_body(std::string_view body);

// The first `limit` code points of a UTF-8 text, never splitting a character.
std::string cut_chars(std::string_view text, std::size_t limit);

// "{name}: {status} {code}", then " — {message}" when there is one, then " ({detail})" with the
// first 200 characters of a detail that is a JSON string.
std::string failure_log_line(std::string_view name, std::uint16_t status, std::string_view code,
                             const std::optional<std::string>& message,
                             const std::optional<nlohmann::json>& detail);

}  // namespace ombrel::api

template <>
struct fmt::formatter<ombrel::api::ApiError> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const ombrel::api::ApiError& error, Context& context) const {
    return fmt::formatter<std::string_view>::format(error.display(), context);
  }
};
