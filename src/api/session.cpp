/*
 * Supplies access tokens for the user session, held in client.session, and keeps its refresh token
 * in the keychain for the next start. ensure_session hands out the held token, renews it near its
 * expiry or mints a new session. Renewing and minting both end in store_session, which drops the
 * result if the session was retired meanwhile. At start-up, startup_refresh_task trades the stored
 * refresh token for a session; while a slow keychain read is outstanding it raises
 * stored_session_pending, so that ensure_session does not mint alongside it.
 */
#include "api/session.hpp"

#include "api/edge_call.hpp"
#include "core/crypto/secure_buffer.hpp"
#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "core/saturating.hpp"

namespace ombrel::api {

namespace {

struct MintBody {
  std::string idempotency_key;
  static constexpr auto json_record() {
    return json::record("MintBody", json::required("idempotency_key", &MintBody::idempotency_key));
  }
};

struct RefreshBody {
  std::string refresh_token;
  static constexpr auto json_record() {
    return json::record("RefreshBody", json::required("refresh_token", &RefreshBody::refresh_token));
  }
};

}  // namespace

std::expected<WorkerSession, json::Error> read_worker_session(std::string_view text) {
  return json::read<WorkerSession>(text);
}

// Takes the strings by value so that it owns them: they end up either moved into the held session
// or wiped by forget.
void store_session(const ApiClient& client, std::string access_token, std::string refresh_token,
                   std::int64_t expires_at) {
  const auto forget = [&] {
    core::cleanse(access_token);
    core::cleanse(refresh_token);
    log::debug(log::target::kApi, "a user session arrived after the unpair; dropped");
  };
  if (client.session->retired()) return forget();
  if (const auto& keychain = client.services->keychain) {
    // Only the refresh token is written; the access token and its expiry live in memory alone.
    auto written = keychain->set(keychain->service(), keychain::kUserSessionAccount, refresh_token);
    if (!written) {
      const std::string reason =
          written.error().kind == keychain::KeychainError::Kind::Unavailable
              ? written.error().text()
              : "could not write the worker's user-session refresh token: " + written.error().text();
      // A failed write is not fatal: the session is still put to use below, but this refresh token
      // will not be there after a restart.
      log::warn(log::target::kApi, "could not persist the worker's user-session refresh token: {}", reason);
    }
    // An unpair during the write may have deleted the item before this write landed. Deleting it again
    // could at worst take a newer pairing's item, which the next session call mints again.
    if (written && client.session->retired()) {
      keychain->delete_with_timeout(keychain->service(), keychain::kUserSessionAccount);
      return forget();
    }
  }
  client.session->replace(WorkerSession{std::move(access_token), std::move(refresh_token), expires_at});
}

std::expected<std::string, ApiError> ensure_session(const ApiClient& client) {
  const std::int64_t now = unix_now(client);
  std::optional<WorkerSession> held = client.session->load();
  if (!held) {
    // The stored session may still turn up, so the caller is told to treat the backend as
    // unreachable for now.
    if (client.stored_session_pending->load(std::memory_order_acquire)) {
      return std::unexpected(ApiError::unreachable());
    }
    return mint_session(client);
  }
  // Compared in 128 bits: a far-off or far-past expiry must not overflow.
  if (core::widen(held->expires_at) - core::widen(now) > kSessionRenewMargin) {
    // Strictly more than the margin must remain; a token with exactly kSessionRenewMargin left is
    // renewed.
    return held->access_token;
  }
  auto refreshed = refresh_session(client, held->refresh_token);
  // Only after the refresh, which was given a view into this very string.
  core::cleanse(held->refresh_token);
  if (refreshed) {
    // refresh_session returns no token, so it is read back from the shared session. That can be
    // empty if the session was retired in between, and then the mint below takes over, as it does
    // after a failed refresh.
    if (auto current = client.session->load()) return current->access_token;
  }
  return mint_session(client);
}

std::expected<std::string, ApiError> mint_session(const ApiClient& client) {
  // Made once, outside the retries, so that all attempts of this mint share one key.
  const MintBody body{new_idempotency_key()};
  auto session = edge_call_retrying<WorkerSession>(client, kMintSessionFunction, body, kNeedsDeviceToken);
  if (!session) return std::unexpected(std::move(session.error()));
  // Copied first, because the next call moves the original away.
  std::string access_token = session->access_token;
  store_session(client, std::move(session->access_token), std::move(session->refresh_token),
                session->expires_at);
  return access_token;
}

std::expected<void, ApiError> refresh_session(const ApiClient& client, std::string_view refresh_token) {
  if (!base_allowed(client, "auth refresh")) return std::unexpected(ApiError::unreachable());
  RefreshBody body{std::string(refresh_token)};
  HttpRequest request{.method = "POST",
                      .url = client.base + std::string(kAuthTokenPath) + "?grant_type=refresh_token",
                      .max_body = reply_limit(kAuthTokenPath)};
  if (client.anon_key) request.headers.push_back({"apikey", *client.anon_key});
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = json::write(body);
  // The token has been copied into the request body by now, so this copy can go.
  core::cleanse(body.refresh_token);
  auto answer = send_wiped(client, request, "auth refresh");
  if (!answer) return std::unexpected(answer.error());
  if (answer->status < 200 || answer->status > 299) {
    log::info(log::target::kApi, "auth refresh: {}", answer->status);
    return std::unexpected(ApiError::coded(std::string(kRefreshFailed), answer->status));
  }
  if (answer->body_over_limit) return std::unexpected(ApiError::malformed());
  auto reply = json::read<RefreshTokenResponse>(answer->body);
  // Wiped before the result is checked, so that a reply that fails to parse is cleared too.
  core::cleanse(answer->body);
  if (!reply) return std::unexpected(ApiError::malformed());
  std::int64_t expires_at = 0;
  // An absolute expiry wins. Otherwise it is counted from now: at 1000 with expires_in 3600 it
  // becomes 4600, and a huge lifetime stops at the largest value instead of wrapping.
  if (reply->expires_at) {
    expires_at = *reply->expires_at;
  } else {
    expires_at = core::saturating_add(unix_now(client), reply->expires_in.value_or(kDefaultSessionLifetime));
  }
  store_session(client, std::move(reply->access_token), std::move(reply->refresh_token), expires_at);
  return {};
}

void startup_refresh_task(const ApiClient& client, core::BlockingPool& pool) {
  const auto keychain = client.services->keychain;
  if (!keychain) return;
  auto first = pool.run([keychain] { return keychain->read_user_session(); }).receive();
  if (!first) return;  // the blocking job itself failed
  std::optional<std::string> token;
  if (first->kind == keychain::TimedRead::Kind::TimedOut && first->late) {
    // Raised before the second wait begins, since ensure_session looks at it from elsewhere during
    // that wait.
    client.stored_session_pending->store(true, std::memory_order_seq_cst);
    auto late =
        pool.run([receiver = std::move(*first->late)]() mutable { return receiver.receive(); }).receive();
    // Lowered whatever the late read brought; left up, it would keep ensure_session from ever
    // minting while no session is held.
    client.stored_session_pending->store(false, std::memory_order_seq_cst);
    // Two results are nested: the outer one says whether the pool job ran, the inner one whether
    // the late read delivered.
    if (late && *late) token = (*late)->text();
  } else {
    token = first->text();
  }
  if (!token) return;
  auto refreshed = refresh_session(client, *token);
  core::cleanse(*token);
  // Only logged: no session is held after this, so the next ensure_session mints one.
  if (!refreshed) {
    log::info(log::target::kApi, "could not refresh the stored worker session at start-up: {}",
              refreshed.error().code_text());
  }
}

}  // namespace ombrel::api
