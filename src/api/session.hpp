// The user session: the access token that authorises the user-session remote procedures, renewed
// on demand only.
//
//   store_session(client, access, refresh, expiry)   refresh token to the keychain, session to the cell
//   ensure_session(client)        the held access token while 301 s or more remain; else refreshed;
//                                 else a newly minted one
//   mint_session(client)          a new session from the edge function worker-register/session
//   refresh_session(client, rt)   one attempt at the auth service's refresh
//   startup_refresh_task(...)     once at start: resumes the session stored in the keychain
//
// The access token lives only in the session cell; it is never written to disk or logged.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_error.hpp"
#include "api/backend_paths.hpp"
#include "api/client.hpp"
#include "core/json/record.hpp"
#include "core/runtime/blocking_pool.hpp"

namespace ombrel::api {

// A session is renewed once this many seconds or fewer remain.
inline constexpr std::int64_t kSessionRenewMargin = 300;
inline constexpr std::int64_t kDefaultSessionLifetime = 3600;

// The auth service's answer to a refresh.
struct RefreshTokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> expires_in;

  static constexpr auto json_record() {
    return json::record("RefreshTokenResponse",
                        json::required("access_token", &RefreshTokenResponse::access_token),
                        json::required("refresh_token", &RefreshTokenResponse::refresh_token),
                        json::optional("expires_at", &RefreshTokenResponse::expires_at),
                        json::optional("expires_in", &RefreshTokenResponse::expires_in));
  }
};

std::expected<WorkerSession, json::Error> read_worker_session(std::string_view text);

// Never fails: a keychain failure is logged and the session is still installed in the cell. A session for
// a retired cell (the worker unpaired meanwhile) is dropped and kept out of the keychain.
void store_session(const ApiClient& client, std::string access_token, std::string refresh_token,
                   std::int64_t expires_at);
std::expected<std::string, ApiError> ensure_session(const ApiClient& client);
std::expected<std::string, ApiError> mint_session(const ApiClient& client);
std::expected<void, ApiError> refresh_session(const ApiClient& client, std::string_view refresh_token);

// The start-up task: reads the stored refresh token (at most 5 s; when that runs out it sets
// `stored_session_pending` and waits for the late answer on the pool) and refreshes once with it.
// `client` is the copy taken from the worker state. Blocks its thread; run it as a task.
void startup_refresh_task(const ApiClient& client, core::BlockingPool& pool);

}  // namespace ombrel::api
