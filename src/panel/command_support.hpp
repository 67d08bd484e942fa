// What the panel's command bodies share: their reply, the state push, the wait for a blocking job, and
// the copies they take out of the worker state before any network, engine or keychain call.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "api/api_error.hpp"
#include "api/client.hpp"
#include "app/app.hpp"
#include "core/json/json.hpp"
#include "worker/state/paired_work.hpp"

namespace ombrel::panel {

// A command's outcome: a JSON value text, or an error text (as a rule an "E_" code).
using Reply = std::expected<std::string, std::string>;

inline Reply null_reply() { return std::string("null"); }
inline Reply error_reply(std::string_view code) { return std::unexpected(std::string(code)); }
template <typename T>
Reply json_reply(const T& value) {
  return json::write(value);
}
// A reply object whose only key `code` holds a lower-case word: an expected outcome, not an error.
Reply code_reply(std::string_view code);
// {"<key>": value} for a value that is a secret (a password, the lock code): written into room reserved
// up front, so no reallocation leaves a copy of it behind. The caller zeroes the text when done.
std::string secret_reply(std::string_view key, std::string_view value);

inline constexpr std::string_view kInternalError = "E_INTERNAL";

// Builds the panel view and emits it; call it without the worker-state lock.
void push_state(const app::AppHandle& app);

// The backend context, copied under the worker-state lock.
api::ApiClient copy_client(const app::AppHandle& app);
// The work of a command whose answer changes the worker state, for the pairing this computer is in now:
// its calls and the refresh after them go with the work's client, and what they bring passes its gate
// (worker/state/paired_work.hpp).
worker::PairedWork begin_work(const app::AppHandle& app, std::string_view label);
// The reply to a call of `work` that failed: "E_DEVICE_TOKEN_INVALID" when its pairing ended meanwhile (the
// end cuts a call under way, which then fails as unreachable), else the call's own code.
Reply call_failed(const worker::PairedWork& work, const api::ApiError& error);

// Runs the job on the blocking pool and waits for it; nothing when it could not complete.
template <typename F>
auto run_blocking(const app::AppHandle& app, F job) -> std::optional<std::invoke_result_t<F&>> {
  auto answer = app->runtime().blocking().run(std::move(job)).receive();
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

// Starts the job as a task of its own that nobody waits for.
void spawn_task(const app::AppHandle& app, std::move_only_function<void()> job);

// The needs-you list fetched again and stored (nothing while unpaired), then the résumé-park sweep.
// Failures are kept in the worker state, not returned; nothing is pushed.
void refresh_needs_you(const app::AppHandle& app);
// The same after a command's own call, for the pairing that call was made for.
void refresh_needs_you(const worker::PairedWork& work);

}  // namespace ombrel::panel
