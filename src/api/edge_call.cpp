/*
 * Makes one HTTP attempt and turns its outcome into the raw 2xx body or an ApiError, which the
 * header's templates then parse, retry or hand back. The base and token checks come before the
 * send, and the answer is sorted by status after it. The mismatch helpers give the same Malformed
 * error for a reply of the wrong shape and for an oversized one.
 */
#include "api/edge_call.hpp"

#include "api/backend_paths.hpp"

namespace ombrel::api::detail {

std::expected<std::string, ApiError> edge_attempt(const ApiClient& client, std::string_view name,
                                                  const std::string& body, bool needs_device_token) {
  if (!base_allowed(client, name)) return std::unexpected(ApiError::unreachable());
  const std::string path = edge_path(name);
  HttpRequest request{.method = "POST", .url = client.base + path, .max_body = reply_limit(path)};
  // Room for every header up front: a growing list would leave moved-from copies of the token behind.
  request.headers.reserve(4);
  if (client.anon_key) {
    request.headers.push_back({"apikey", *client.anon_key});
    request.headers.push_back({"Authorization", "Bearer " + *client.anon_key});
  }
  if (needs_device_token) {
    if (!client.device_token())
      return std::unexpected(ApiError::coded(std::string(kDeviceTokenInvalid), 401));
    request.headers.push_back({"X-Ombrel-Device-Token", std::string(*client.device_token())});
  }
  request.headers.push_back({"Content-Type", "application/json"});
  // A copy, because send_wiped zeroes the request's body and the retrying loop sends the caller's
  // text again.
  request.body = body;

  auto answer = send_wiped(client, request, name);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status >= 200 && answer->status <= 299) {
    // Without this check a NoReply call, which reads nothing, would count an oversized reply as
    // success.
    if (answer->body_over_limit) {
      return std::unexpected(
          contract_mismatch(name, fmt::format("the body is larger than {} bytes", request.max_body)));
    }
    return std::move(answer->body);
  }

  // A refusal's body past the limit arrives empty and reads as no error body.
  std::string code;
  std::optional<std::string> message;
  // Used only for the log line; the returned error carries code, status and message.
  std::optional<nlohmann::json> detail;
  if (auto error_body = parse_error_body(answer->body)) {
    code = std::move(error_body->error.code);
    if (error_body->error.message) message = cut_chars(*error_body->error.message, kMessageLimit);
    detail = std::move(error_body->error.detail);
  } else {
    // With no readable error body the status picks the code: 401 gives kGatewayAuth, while 404 or
    // 503 gives kInternal.
    code = std::string(answer->status == 401 ? kGatewayAuth : kInternal);
  }
  if (log::enabled(log::Level::Info, log::target::kApi)) {
    log::info(log::target::kApi, "{}", failure_log_line(name, answer->status, code, message, detail));
  }
  return std::unexpected(ApiError::coded(std::move(code), answer->status, std::move(message)));
}

ApiError contract_mismatch(std::string_view name, const json::Error& error) {
  log::warn(log::target::kApi, "{}: response did not match the contract: {}", name, error);
  return ApiError::malformed();
}

ApiError contract_mismatch(std::string_view name, std::string_view problem) {
  log::warn(log::target::kApi, "{}: response did not match the contract: {}", name, problem);
  return ApiError::malformed();
}

bool wait_before_retry(const ApiClient& client, std::uint32_t attempt) {
  const auto& services = *client.services;
  // The retrying loop counts attempts from 0, so its first wait is at most 1,000 ms and its last,
  // after attempt 4, at most 16,000 ms.
  return services.wait(services.jitter ? backoff_delay(attempt, services.jitter) : backoff_delay(attempt),
                       client.stop);
}

}  // namespace ombrel::api::detail
