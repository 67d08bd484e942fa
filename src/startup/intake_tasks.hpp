// The application's side of work intake: its long-lived tasks and collaborators over App, and the
// one-shot tasks the queue puller starts, each on a task of its own (or the blocking pool).
#pragma once

#include <stop_token>
#include <string_view>

#include "app/app.hpp"
#include "worker/intake/side_tasks.hpp"

namespace ombrel::startup {

// The long-lived tasks set-up starts.
void heartbeat_task(const app::AppHandle& app, std::stop_token stop);
void queue_puller_task(const app::AppHandle& app, const app::EnginePaths& paths, std::stop_token stop);
void ack_task(const app::AppHandle& app, std::stop_token stop);
void needs_you_refresher_task(const app::AppHandle& app, std::stop_token stop);

// The collaborators: the account's settings pulled into the worker state (the first pull is waited for;
// when it fails, the tries after it go on on a task of their own), and a pause or resume told to the
// account (other action words are not sent; only a failure is returned).
void pull_config(const app::AppHandle& app, const worker::PairedWork& work);
std::expected<void, api::ApiError> tell_queue_state(const api::ApiClient& client, std::string_view action);

// Starts each side task through the runtime; the résumé tasks run the bodies of the collaborators.
worker::SideTaskStarter side_task_starter(const app::AppHandle& app);

}  // namespace ombrel::startup
