/*
 * Builds API clients, switches them between pairings, and sends their requests, turning transport
 * failures into ApiError. A request goes through send_wiped(), which wipes it after use and raises
 * signals according to the answer's status. Around that sit the helpers a caller needs: the
 * address check, storage links, retry delays with jitter, idempotency keys and the time.
 */
#include "api/client.hpp"

#include <algorithm>
#include <random>

#include "api/backend_paths.hpp"
#include "core/identity.hpp"
#include "core/log/log.hpp"
#include "core/runtime/doubling_wait.hpp"
#include "core/saturating.hpp"
#include "core/uuid/uuid.hpp"

namespace ombrel::api {

std::string normalize_base(std::string_view api_base) {
  while (!api_base.empty() && api_base.back() == '/') api_base.remove_suffix(1);
  return std::string(api_base);
}

ApiClient make_api_client(std::string_view api_base, core::SecretText device_token,
                          std::optional<std::string> anon_key, std::shared_ptr<HttpTransport> http,
                          std::shared_ptr<const ApiServices> services) {
  ApiClient client;
  client.base = normalize_base(api_base);
  client.move_on(std::move(device_token));
  client.anon_key = std::move(anon_key);
  client.http = std::move(http);
  client.services = std::move(services);
  return client;
}

// Without a token the pairing starts out already ended.
Pairing::Pairing() { end(); }

ApiClient ApiClient::outside_pairing(core::SecretText token) const {
  ApiClient copy = *this;
  // The new pairing goes in before end() is called, so the call lands on it and not on the one
  // copied from this client.
  copy.pairing_ = Pairing(std::move(token));
  copy.pairing_.end();
  return copy;
}

void ApiClient::move_on(core::SecretText token) {
  // The old pairing is ended before it is overwritten, as this client has no handle on it
  // afterwards.
  pairing_.end();
  pairing_ = token ? Pairing(std::move(token)) : Pairing();
}

HttpClientSettings shared_http_settings() {
  return HttpClientSettings{.user_agent = std::string(identity::kUserAgent),
                            .connect_timeout = std::chrono::seconds(10),
                            .request_timeout = std::chrono::seconds(45)};
}

JitterDraw system_jitter() {
  // Copies of the returned function share one engine through the pointer. The engine is not safe
  // for concurrent use by itself, so draws go through Guarded.
  auto source = std::make_shared<core::Guarded<std::mt19937_64>>(std::random_device{}());
  return [source](std::uint64_t cap) {
    std::uniform_int_distribution<std::uint64_t> uniform(0, cap);
    return source->with([&](std::mt19937_64& engine) { return uniform(engine); });
  };
}

std::chrono::milliseconds backoff_cap(std::uint32_t attempt) {
  // The addition saturates, so the largest attempt number stays at the maximum instead of wrapping
  // to 0 and restarting the waits.
  return std::chrono::duration_cast<std::chrono::milliseconds>(core::doubling_wait(
      std::chrono::seconds(1), core::saturating_add<std::uint32_t>(attempt, 1), std::chrono::minutes(1)));
}

std::chrono::milliseconds backoff_delay(std::uint32_t attempt, const JitterDraw& draw) {
  const auto cap = static_cast<std::uint64_t>(backoff_cap(attempt).count());
  // A supplied draw may exceed its cap: with a cap of 1000 ms, a draw of 1500 still waits 1000.
  return std::chrono::milliseconds(std::min(draw(cap), cap));
}

std::chrono::milliseconds backoff_delay(std::uint32_t attempt) {
  static const JitterDraw draw = system_jitter();
  return backoff_delay(attempt, draw);
}

bool ApiServices::wait(std::chrono::milliseconds delay, const std::stop_token& stop) const {
  // The `sleep` hook, when set, replaces the clock and gets no stop token, so a stop during it is
  // noticed only once it returns. False then means a stop was requested.
  if (!sleep) return clock->sleep_for(delay, stop);
  sleep(delay);
  return !stop.stop_requested();
}

std::string storage_url(const ApiClient& client, std::string_view link) {
  std::string_view rest = link;
  if (const auto scheme_end = link.find("://"); scheme_end != std::string_view::npos) {
    const std::string_view after = link.substr(scheme_end + 3);
    const auto slash = after.find('/');
    rest = slash == std::string_view::npos ? std::string_view("/") : after.substr(slash);
  }
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  // The family's prefix without its leading slash, as it appears after one is removed.
  const std::string_view storage = kStoragePrefix.substr(1);
  if (rest.size() > 10 && rest.starts_with(storage)) rest.remove_prefix(storage.size());
  return client.base + std::string(kStoragePrefix) + std::string(rest);
}

bool base_allowed(const ApiClient& client, std::string_view call) {
  // normalize_base() removed the closing slash, so one is put back for the check.
  if (url_allowed(client.base + "/")) return true;
  log::warn(
      log::target::kApi,
      "{}: not sent: the backend address must start with https:// (plain http:// only to this computer)",
      call);
  return false;
}

// The request is wiped on success and failure alike, so a caller that tries again must not count
// on its contents. Refusals such as 404 or 503 come back as responses; only a missing transport or
// a failed send becomes an error.
std::expected<HttpResponse, ApiError> send_wiped(const ApiClient& client, HttpRequest& request,
                                                 std::string_view call) {
  // A context built without a transport (an unpaired start with no backend configured) reaches nothing.
  if (!client.http) {
    wipe_request(request);
    return std::unexpected(ApiError::unreachable());
  }
  auto answer = client.http->send(request, client.stop);
  wipe_request(request);
  if (!answer) {
    // A stop is the caller's own doing, not a failure of the network worth a line.
    if (!answer.error().while_reading_body && !answer.error().stopped) {
      log::debug(log::target::kApi, "{}: transport error ({})", call, transport_error_kind(answer.error()));
    }
    return std::unexpected(ApiError::unreachable());
  }
  // The two signals differ: a 200 raises both, a 401 only `backend_answered`, and a 429 or 503
  // neither.
  if (answer->status >= 200 && answer->status < 300) client.pairing().answered_->raise();
  if (answer->status < 500 && answer->status != 429 && client.services && client.services->backend_answered)
    client.services->backend_answered->raise();
  return std::move(*answer);
}

// Each call gives a new key, so a caller repeating one operation must keep its first key for the
// repeat to be recognised.
std::string new_idempotency_key() { return core::Uuid::random_v4().to_string(); }

std::int64_t unix_now(const ApiClient& client) {
  const auto since_epoch = client.services->clock->wall_now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock set before 1970 gives 0, not a negative time. `services` and its clock must be set
  // before this is called.
  return std::max<std::int64_t>(seconds, 0);
}

}  // namespace ombrel::api
