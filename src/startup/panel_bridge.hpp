// The worker's side of the panel bridge: the state push to the page's "worker://state" event, and the
// invoke handler that runs the page's commands (panel/dispatch.hpp has the table).
#pragma once

#include <string_view>

#include "app/app.hpp"
#include "platform/invoke.hpp"

namespace ombrel::startup {

inline constexpr std::string_view kStateEvent = "worker://state";

// Builds the panel view under the worker-state lock (a read section: a push wakes nobody), releases it,
// and emits the view's JSON to every page. Never fails to its caller; a view the page cannot take is
// logged at debug level ("could not push state to the panel: {}") and dropped. Call it without the lock.
void push_state(const app::AppHandle& app);

// The same, except that a view equal to the last one emitted (by either) is not emitted again. True when
// it emitted.
bool push_changed_state(const app::AppHandle& app);

// False for a name outside the table (the shell then answers "Command {} not found"). Otherwise reads
// the arguments (a refusal is the call's error and nothing runs), then runs an inline command here, on
// the main thread, or hands a task command to the command pool with its reply, and returns at once.
bool invoke_handler(const app::AppHandle& app, const platform::InvokeRequest& request,
                    const platform::InvokeReply& reply);

}  // namespace ombrel::startup
