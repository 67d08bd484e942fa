// Stand-ins for the application's task bodies, for tests that start an application without the work
// behind some of its tasks: each honours shutdown, or ends at once and clears what the real task clears.
#pragma once

#include <stop_token>
#include <string_view>

#include "app/app.hpp"

namespace ombrel::app::testing {

// A long-lived task that does nothing: waits until stopped.
void idle_until_stopped(std::string_view task, std::stop_token stop);

// A job-runner loop that does nothing: ends once the worker state is shutting down, looking only when the
// state changed.
void idle_until_shutting_down(const AppHandle& app, std::string_view task, std::stop_token stop);

// Résumé task bodies for tests that run intake without transfers: each logs at debug level and ends at
// once, clearing its marker as the task would (worker/intake/side_tasks.hpp).
ResumeTaskBodies stand_in_resume_tasks();

}  // namespace ombrel::app::testing
