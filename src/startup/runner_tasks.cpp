/*
 * Runs the decision, hold and hand-off loops on the calling task. The hold runner reaches the
 * submit and the reviewer edits through a table of callables that it is given, not by calling them
 * directly.
 */
#include "startup/runner_tasks.hpp"

#include "app/runner_env.hpp"
#include "worker/runner/decisions.hpp"
#include "worker/runner/edits.hpp"
#include "worker/runner/handoff_runner.hpp"
#include "worker/runner/submit.hpp"

namespace ombrel::startup {

void decision_poller_task(const app::AppHandle& app, std::stop_token stop) {
  // This loop takes just the state, clock and stop; the other two get a whole runner environment
  // that carries their stop.
  worker::decision_poller(*app->worker_state, app->clock(), stop);
}

void hold_runner_task(const app::AppHandle& app, std::stop_token stop) {
  worker::hold_runner(app::runner_env(app, std::move(stop)), hold_runner_ops());
}

void handoff_runner_task(const app::AppHandle& app, std::stop_token stop) {
  worker::handoff_runner(app::runner_env(app, std::move(stop)));
}

worker::HoldRunnerOps hold_runner_ops() {
  worker::HoldRunnerOps ops;
  ops.submit_approved = [](const worker::RunnerEnv& env, const std::string& pick_id) {
    return worker::submit_approved(env, pick_id);
  };
  // Unlike the submit, this hands no result back to the hold runner.
  ops.apply_reviewer_edits = [](const worker::RunnerEnv& env, const worker::PendingEdits& edits) {
    worker::apply_reviewer_edits(env, edits);
  };
  return ops;
}

}  // namespace ombrel::startup
