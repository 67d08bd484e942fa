// The job runner's view of the application: what the fill, the routing and the runners work with.
#pragma once

#include <stop_token>

#include "app/app.hpp"
#include "worker/runner/runner_env.hpp"

namespace ombrel::app {

// The worker state (with its clock and data directory), the sidecar pool, the blocking pool and the
// job-site passwords of the running application; `stop` is the calling task's.
worker::RunnerEnv runner_env(const AppHandle& app, std::stop_token stop = {});

}  // namespace ombrel::app
