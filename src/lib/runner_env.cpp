/*
 * Gathers what a worker runner needs from the app. Clock and blocking pool are bare pointers, so
 * their owners must outlive the result.
 */
#include "lib/runner_env.hpp"

namespace ombrel::lib {

worker::RunnerEnv runner_env(const AppHandle& app, std::stop_token stop) {
  worker::RunnerEnv env;
  env.state = app->worker_state;
  env.pool = app->sidecar_pool;
  env.clock = &app->clock();
  env.data_dir = app->worker_state->read()->data_dir;
  env.blocking = &app->runtime().blocking();
  env.portal.emplace(portal_env(*app));
  env.stop = std::move(stop);
  return env;
}

}  // namespace ombrel::lib
