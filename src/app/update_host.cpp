/*
 * Connects the updater to the application: the check runs with a context built here, whose lambdas
 * carry their own copies of the app handle.
 */
#include "app/update_host.hpp"

#include "app/shutdown.hpp"

namespace ombrel::app {

update::UpdateContext update_context(const AppHandle& app) {
  return {*app->worker_state, *app->pending_update, app->collaborators().make_updater,
          [app] { app->collaborators().push_state(app); },
          [app] { app->runtime().spawn_detached([app] { shutdown(app, ShutdownAction::Restart); }); }};
}

void update_check(const AppHandle& app, std::stop_token stop) {
  update::check_task(update_context(app), app->clock(), std::move(stop));
}

}  // namespace ombrel::app
