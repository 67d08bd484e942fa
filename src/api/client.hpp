// The backend context every backend call is made with, and what all backend traffic shares.
//
//   ApiClient                    base URL, publishable key, the pairing, and shared handles: the one
//                                HTTP client, the user-session cell, the stored-session-pending flag,
//                                and the services the calls wait and draw with (clock, jitter, keychain)
//   Pairing                      the device token, the stop raised when its pairing ends and the signal
//                                raised whenever the backend answers one of its requests: read anywhere,
//                                begun and ended only by the worker state's two steps
//   make_api_client(...)         the client of the process, built once at start-up
//   backoff_delay(n, draw)       the wait after the n-th failed attempt
//   storage_url(client, link)    where a signed storage link is reached, always on the configured backend
//   new_idempotency_key()        one per logical call, reused by its retries
//
// Copying an ApiClient copies the base and key texts and shares everything else, the device token
// included: its one zeroing buffer is released when the last copy goes. Take a copy under the
// worker-state lock, release the lock, then call: no lock is ever held across a request. A task gives its
// copy its own stop (`stop`), so a request under way and a wait between attempts end when it is asked to
// stop; the call then fails as Unreachable, and the task, which knows it was stopped, ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "api/api_error.hpp"
#include "api/http_client.hpp"
#include "core/crypto/secret_text.hpp"
#include "core/json/record.hpp"
#include "core/runtime/change_signal.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/guarded.hpp"
#include "keychain/keychain.hpp"

// The two steps that alone begin and end a pairing (worker/state/worker_state.hpp).
namespace ombrel::worker {
struct WorkerState;
void begin_pairing(WorkerState& state, core::SecretText device_token);
void end_pairing(WorkerState& state);
}  // namespace ombrel::worker

namespace ombrel::api {

// The user session: a short-lived access token, the refresh token that renews it, and the access
// token's expiry in Unix seconds.
struct WorkerSession {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_at = 0;

  bool operator==(const WorkerSession&) const = default;

  static constexpr auto json_record() {
    return json::record("WorkerSession", json::required("access_token", &WorkerSession::access_token),
                        json::required("refresh_token", &WorkerSession::refresh_token),
                        json::required("expires_at", &WorkerSession::expires_at));
  }
};

// The in-memory session of one pairing. The lock is held only to copy or swap the value. An unpair
// retires the cell and gives the worker a new one, so a session call still running on a copy of the old
// client can't put its answer back: a retired cell stays empty.
class SessionCell {
 public:
  std::optional<WorkerSession> load() { return session_.read()->value; }
  void replace(std::optional<WorkerSession> value) {
    session_.with([&](Held& held) {
      if (!held.retired) held.value = std::move(value);
    });
  }
  void retire() {
    session_.with([](Held& held) {
      held.value.reset();
      held.retired = true;
    });
  }
  bool retired() { return session_.read()->retired; }

 private:
  struct Held {
    std::optional<WorkerSession> value;
    bool retired = false;
  };
  core::Guarded<Held> session_;
};

// A whole number of milliseconds drawn uniformly from 0 to `cap`, both included.
using JitterDraw = std::function<std::uint64_t(std::uint64_t cap)>;

// Waits between attempts; the default sleeps on the clock.
using RetrySleep = std::function<void(std::chrono::milliseconds)>;

// What the calls read the time, wait, draw and store with. Tests replace each.
struct ApiServices {
  const core::Clock* clock = &core::real_clock();
  // Empty: the process's seeded draw.
  JitterDraw jitter;
  // Empty: sleep on `clock`.
  RetrySleep sleep;
  // Where the session's refresh token and the tokens of devices given back are kept; none: they are held in
  // memory only.
  std::shared_ptr<keychain::Keychain> keychain;
  // Raised whenever the backend answers a request of this process, whatever the request and its outcome,
  // but for a 5xx or a 429: the backend is there and takes requests. Shared by every copy and pairing.
  std::shared_ptr<core::ChangeSignal> backend_answered = std::make_shared<core::ChangeSignal>();

  // Waits with `sleep`, or on `clock` when there is none; false when `stop` was requested (a wait on the
  // clock then ends at once).
  bool wait(std::chrono::milliseconds delay, const std::stop_token& stop = {}) const;
};

struct ApiClient;

// Which pairing of this computer a client calls for: the device token the calls send, the pairing's stop
// source, raised when the pairing ends, and the signal of its answered requests; copies share all three.
// Work tells its own pairing from the next one by the stop source, never by the token, which a backend
// might hand out again; the per-call stops end on it. Read anywhere; a pairing is begun and ended only by
// worker::begin_pairing and worker::end_pairing, so no state can hold a token the program never gave it.
class Pairing {
 public:
  // No pairing: without a token, and ended.
  Pairing();

  // None outside a pairing.
  const core::SecretText& token() const { return token_; }
  // Raised when the pairing ends; raised already for one that has ended or never began.
  std::stop_token ended() const { return ends_.get_token(); }
  // Raised each time a request made for the pairing is answered with success (HTTP 2xx): a task that waits
  // for the backend to answer again waits on it.
  const core::ChangeSignal& answered() const { return *answered_; }

  // The same pairing: one begun by the same step, whatever its token.
  friend bool operator==(const Pairing& a, const Pairing& b) { return a.ends_ == b.ends_; }

 private:
  friend struct ApiClient;
  friend std::expected<HttpResponse, ApiError> send_wiped(const ApiClient& client, HttpRequest& request,
                                                          std::string_view call);
  // A pairing begun now with `token`.
  explicit Pairing(core::SecretText token) : token_(std::move(token)) {}
  void end() { ends_.request_stop(); }

  core::SecretText token_;
  std::stop_source ends_;
  std::shared_ptr<core::ChangeSignal> answered_ = std::make_shared<core::ChangeSignal>();
};

struct ApiClient {
  std::string base;
  std::optional<std::string> anon_key;
  std::shared_ptr<HttpTransport> http;
  std::shared_ptr<SessionCell> session = std::make_shared<SessionCell>();
  std::shared_ptr<std::atomic<bool>> stored_session_pending = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<const ApiServices> services = std::make_shared<const ApiServices>();
  // The stop of the task that calls with this copy; none on the worker state's own client.
  std::stop_token stop;

  // The device token the calls send; none outside a pairing.
  const core::SecretText& device_token() const { return pairing_.token(); }
  // The pairing the client belongs to. The calls never read it.
  const Pairing& pairing() const { return pairing_; }

  // A copy outside every pairing of this computer, calling with `token` (none: without a device token): a
  // revoke with another device's token, or the work of a pairing that has ended. No gate lets it through.
  ApiClient outside_pairing(core::SecretText token = std::nullopt) const;

 private:
  friend ApiClient make_api_client(std::string_view api_base, core::SecretText device_token,
                                   std::optional<std::string> anon_key, std::shared_ptr<HttpTransport> http,
                                   std::shared_ptr<const ApiServices> services);
  friend void worker::begin_pairing(worker::WorkerState& state, core::SecretText device_token);
  friend void worker::end_pairing(worker::WorkerState& state);

  // Ends the pairing the client is in, and begins the next with `token` (none: unpaired).
  void move_on(core::SecretText token);

  Pairing pairing_;
};

// The base with every trailing "/" removed.
std::string normalize_base(std::string_view api_base);

// The client of the process: `api_base` without trailing slashes, a new session cell and flag, and the
// pairing of `device_token` (the one read at start-up), or none.
ApiClient make_api_client(std::string_view api_base, core::SecretText device_token,
                          std::optional<std::string> anon_key, std::shared_ptr<HttpTransport> http,
                          std::shared_ptr<const ApiServices> services);

// The settings of the shared HTTP client: our user agent, connect 10 s, whole request 45 s.
HttpClientSettings shared_http_settings();

// A seeded uniform draw from 0 to cap (both included), safe to call from any thread.
JitterDraw system_jitter();

// cap = min(1,000 × 2^min(n, 6), 60,000) ms; the delay is uniform from 0 to cap, both included.
std::chrono::milliseconds backoff_delay(std::uint32_t attempt, const JitterDraw& draw);
std::chrono::milliseconds backoff_cap(std::uint32_t attempt);
// With the process's own random draw.
std::chrono::milliseconds backoff_delay(std::uint32_t attempt);

// base + "/storage/v1/" + the path (and query) of the link, leading slashes and one leading
// "storage/v1/" removed; a link without "://" is taken as a path.
std::string storage_url(const ApiClient& client, std::string_view link);

// A random version 4 UUID, 36 lower-case characters.
std::string new_idempotency_key();

// Whether the client may send to its base address: https, or plain http to this computer. When not,
// logs at warn "{call}: not sent: ..." saying why; the caller then fails with Unreachable, once, without
// retrying (another attempt could not go anywhere either).
bool base_allowed(const ApiClient& client, std::string_view call);

// Sends one request on the client's HTTP client and stop, then zeroes the request's copies of its
// headers and body. A transport failure gives Unreachable, logged at debug as "{call}: transport error
// ({kind})" unless it came while reading the body or from the stop. A 2xx answer raises the client's
// pairing's `answered()`; any answer but a 5xx or a 429 raises the services' `backend_answered`.
std::expected<HttpResponse, ApiError> send_wiped(const ApiClient& client, HttpRequest& request,
                                                 std::string_view call);

// Unix seconds now on the client's clock; 0 before the epoch.
std::int64_t unix_now(const ApiClient& client);

}  // namespace ombrel::api
