/*
 * Turns a failed call into text for codes, display and debugging, and decides from kind, status
 * and code whether it may be retried or means a refused device token. In the three text methods,
 * kinds without a code return from the switch, while Coded breaks out to the stored fields. The
 * free functions read a refusal's body and build its log line.
 */
#include "api/api_error.hpp"

#include "core/encoding/utf8.hpp"
#include "core/json/json.hpp"

namespace ombrel::api {

namespace {

std::string debug_quoted(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    // Only quotes and backslashes are escaped: a"b becomes "a\"b". A line break passes through
    // unchanged.
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

}  // namespace

std::string ApiError::code_text() const {
  switch (kind_) {
    case Kind::Unreachable:
      return std::string(kUnreachable);
    case Kind::Malformed:
      return std::string(kInternal);
    case Kind::Coded:
      break;
  }
  return code_;
}

std::string ApiError::display() const {
  switch (kind_) {
    case Kind::Unreachable:
      return "unreachable";
    case Kind::Malformed:
      return "malformed response";
    case Kind::Coded:
      break;
  }
  return code_;
}

std::string ApiError::debug() const {
  switch (kind_) {
    case Kind::Unreachable:
      return "Unreachable";
    case Kind::Malformed:
      return "Malformed";
    case Kind::Coded:
      break;
  }
  return fmt::format("Coded {{ code: {}, status: {}, message: {} }}", debug_quoted(code_), status_,
                     message_ ? "Some(" + debug_quoted(*message_) + ")" : std::string("None"));
}

bool ApiError::is_retryable() const {
  // A Coded 429 or 503 gives true and a 409 false. Malformed is never retryable.
  return kind_ == Kind::Unreachable || (kind_ == Kind::Coded && (status_ == 429 || status_ >= 500));
}

bool ApiError::rejects_device_token() const { return kind_ == Kind::Coded && code_ == kDeviceTokenInvalid; }

std::expected<ApiErrorBody, json::Error> parse_error_body(std::string_view body) {
  return json::read<ApiErrorBody>(body);
}

std::string cut_chars(std::string_view text, std::size_t limit) {
  return std::string(core::utf8_prefix(text, limit));
}

std::string failure_log_line(std::string_view name, std::uint16_t status, std::string_view code,
                             const std::optional<std::string>& message,
                             const std::optional<nlohmann::json>& detail) {
  std::string line = message ? fmt::format("{}: {} {} — {}", name, status, code, *message)
                             : fmt::format("{}: {} {}", name, status, code);
  // A detail that is an object, array or number is left out. The type test must come first,
  // because get_ref throws on a value that isn't a string.
  if (detail && detail->is_string()) {
    line += fmt::format(" ({})", cut_chars(detail->get_ref<const std::string&>(), kMessageLimit));
  }
  return line;
}

}  // namespace ombrel::api
