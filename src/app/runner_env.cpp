/*
 * Assembles a RunnerEnv from the App; env.blocking points into the app's Runtime, so the env must
 * not outlive it.
 */
#include "app/runner_env.hpp"

namespace ombrel::app {

worker::RunnerEnv runner_env(const AppHandle& app, std::stop_token stop) {
  worker::RunnerEnv env(app->worker_state, app->sidecar_pool);
  env.blocking = &app->runtime().blocking();
  env.portal.emplace(portal_env(*app));
  env.stop = std::move(stop);
  return env;
}

}  // namespace ombrel::app
