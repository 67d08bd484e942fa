/*
 * Assembles the application object from parts built elsewhere, adding an empty slot each for the
 * pending save and the pending update, and starts tasks that work on it.
 */
#include "lib/application.hpp"

#include <utility>

namespace ombrel::lib {

Application::Application(Services services, Timings timings, Collaborators collaborators, AppParts parts)
    : services_(services),
      timings_(timings),
      collaborators_(std::move(collaborators)),
      app_{std::move(parts.worker_state), std::move(parts.sidecar_pool), std::move(parts.keep_awake_guard),
           std::make_shared<PlainLocked<std::optional<TaskHandle>>>(),
           std::make_shared<core::Guarded<std::optional<PendingUpdateStandIn>>>()} {}

TaskHandle spawn_task(const AppHandle& app, core::ThreadName name, TaskBody body) {
  // An empty body starts nothing and yields an empty handle. Otherwise the task holds its own copy
  // of the app handle, which keeps the app alive until the body is done.
  if (!body) return {};
  return app->runtime().spawn(name, [app, body = std::move(body)](std::stop_token stop) { body(app, stop); });
}

bool has_device_token(const worker::WorkerState& state) { return state.api.device_token.has_value(); }

}  // namespace ombrel::lib
