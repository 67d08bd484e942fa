// The application's side of the job runner: its three long-lived tasks over App, and the operations of
// the submit and the reviewer edits that the hold runner calls.
#pragma once

#include <stop_token>

#include "app/app.hpp"
#include "worker/runner/hold_runner.hpp"

namespace ombrel::startup {

void decision_poller_task(const app::AppHandle& app, std::stop_token stop);
void hold_runner_task(const app::AppHandle& app, std::stop_token stop);
void handoff_runner_task(const app::AppHandle& app, std::stop_token stop);

// The submit of an approved hold and the reviewer edits, as the running program does them.
worker::HoldRunnerOps hold_runner_ops();

}  // namespace ombrel::startup
