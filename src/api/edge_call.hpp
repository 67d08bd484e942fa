// The edge-function call: a POST of a compact JSON body to base + "/functions/v1/" + name,
// answered by one JSON record, in a single attempt or with retries.
//
//   auto reply = api::edge_call_retrying<StateResponse>(client, "worker-queue/state", body,
//   kNeedsDeviceToken); if (!reply) log::warn(..., "could not pull config: {}", reply.error());
//
// Headers: apikey and "Authorization: Bearer <key>" when a publishable key is set; the device
// token in X-Ombrel-Device-Token when the call needs it (without one the call fails at once with
// E_DEVICE_TOKEN_INVALID / 401 and sends nothing); Content-Type application/json. No header value,
// token or body is ever logged, and each copy of them made for a call (the request's headers and body,
// the 2xx reply's body) is zeroed once the call is done with it: a pairing's reply carries the new device
// token, a session's the user tokens.
//
// The retrying form makes up to 6 attempts, a new one only after a transport failure, HTTP 429 or
// HTTP 5xx, waiting the back-off delay on the client's clock in between; a caller that shows its wait is
// told of each failed attempt that another follows (`before_retry`, before the delay). The client's stop ends
// a request under way and the wait between attempts: the call then returns the last failure at once. The body
// is serialised once, so every attempt (idempotency key included) sends the same bytes. Every request that
// may have reached the backend is one of those attempts (the HTTP client never sends one again on its own).
//
// A reply body larger than its route can carry (backend_paths.hpp) is not read: a 2xx reply is then
// Malformed, a refusal's body unreadable. A base address that is plain http to another computer is
// refused before anything is sent: Unreachable, one warn line, no retries.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "api/api_error.hpp"
#include "api/client.hpp"
#include "core/crypto/zeroing_string.hpp"
#include "core/json/json.hpp"
#include "core/log/log.hpp"

namespace ombrel::api {

inline constexpr bool kNeedsDeviceToken = true;
inline constexpr bool kWithoutDeviceToken = false;
inline constexpr std::uint32_t kMaxAttempts = 6;

// Body text of a request that is already JSON (written by a caller's own writer).
struct JsonText {
  std::string text;
};

// The reply of a call whose 2xx answer is not read (any body is taken).
struct NoReply {};

// Told of an attempt of a retrying call that failed and is to be made again.
using BeforeRetry = std::function<void(const ApiError&)>;

namespace detail {

// One attempt: the 2xx body, or the failure (logged as the call procedure says).
std::expected<std::string, ApiError> edge_attempt(const ApiClient& client, std::string_view name,
                                                  const std::string& body, bool needs_device_token);
// Logs the contract line and gives Malformed.
ApiError contract_mismatch(std::string_view name, const json::Error& error);
ApiError contract_mismatch(std::string_view name, std::string_view problem);
// Waits the back-off delay of attempt n on the client's clock; false when the client's stop ended it.
bool wait_before_retry(const ApiClient& client, std::uint32_t attempt);

template <typename Body>
std::string serialise(const Body& body) {
  if constexpr (std::is_same_v<Body, JsonText>) {
    return body.text;
  } else {
    return json::write(body);
  }
}

template <typename Reply>
std::expected<Reply, ApiError> read_reply(std::string_view name, const std::string& body) {
  if constexpr (std::is_same_v<Reply, NoReply>) {
    return NoReply{};
  } else {
    auto reply = json::read<Reply>(body);
    if (!reply) return std::unexpected(contract_mismatch(name, reply.error()));
    return std::move(*reply);
  }
}

}  // namespace detail

template <typename Reply, typename Body>
std::expected<Reply, ApiError> edge_call(const ApiClient& client, std::string_view name, const Body& body,
                                         bool needs_device_token) {
  if (!base_allowed(client, name)) return std::unexpected(ApiError::unreachable());
  const core::ZeroingString text(detail::serialise(body));
  auto answer = detail::edge_attempt(client, name, text.str(), needs_device_token);
  if (!answer) return std::unexpected(std::move(answer.error()));
  const core::ZeroingString reply(std::move(*answer));
  return detail::read_reply<Reply>(name, reply.str());
}

template <typename Reply, typename Body>
std::expected<Reply, ApiError> edge_call_retrying(const ApiClient& client, std::string_view name,
                                                  const Body& body, bool needs_device_token,
                                                  const BeforeRetry& before_retry = {}) {
  if (!base_allowed(client, name)) return std::unexpected(ApiError::unreachable());
  const core::ZeroingString text(detail::serialise(body));
  ApiError last = ApiError::unreachable();
  for (std::uint32_t attempt = 0; attempt < kMaxAttempts; ++attempt) {
    auto answer = detail::edge_attempt(client, name, text.str(), needs_device_token);
    if (answer) {
      const core::ZeroingString reply(std::move(*answer));
      return detail::read_reply<Reply>(name, reply.str());
    }
    if (!answer.error().is_retryable()) return std::unexpected(std::move(answer.error()));
    last = std::move(answer.error());
    if (attempt + 1 == kMaxAttempts || client.stop.stop_requested()) break;
    if (before_retry) before_retry(last);
    if (!detail::wait_before_retry(client, attempt)) break;
  }
  return std::unexpected(std::move(last));
}

}  // namespace ombrel::api
