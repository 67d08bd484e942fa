/*
 * Puts the application object together from start-up's parts and gives tasks and credential code
 * their way into it. The constructor reads the data directory and clock out of the worker state
 * once, under its lock, so later readers need no lock. That works because `worker_state` is
 * declared, and so initialised, before both.
 */
#include "app/app.hpp"

#include <utility>

namespace ombrel::app {

App::App(Services services, Timings timings, Collaborators collaborators, AppParts parts)
    : worker_state(std::move(parts.worker_state)),
      sidecar_pool(std::move(parts.sidecar_pool)),
      keep_awake_guard(std::move(parts.keep_awake_guard)),
      pending_save(std::make_shared<core::Guarded<std::optional<TaskHandle>>>()),
      pending_update(std::make_shared<update::PendingSlot>()),
      pushed_view(std::make_shared<core::Guarded<std::string>>()),
      data_dir(worker_state->read()->data_dir),
      portal_locks(std::make_shared<portal::PortalLocks>()),
      first_view(std::make_shared<FirstViewGate>()),
      services_(services),
      clock_(worker_state->read()->clock),
      timings_(timings),
      collaborators_(std::move(collaborators)) {}

// The lambda holds its own copy of the handle, which keeps App alive as long as the task's body
// exists. An empty body starts nothing and gives an empty handle.
TaskHandle spawn_task(const AppHandle& app, core::ThreadName name, TaskBody body) {
  if (!body) return {};
  return app->runtime().spawn(name, [app, body = std::move(body)](std::stop_token stop) { body(app, stop); });
}

bool has_device_token(const worker::WorkerState& state) { return state.api.device_token().has_value(); }

portal::PortalEnv portal_env(const App& app) {
  return {app.data_dir, app.keychain(), app.clock(), *app.portal_locks};
}

}  // namespace ombrel::app
