// How the released application is wired: the subsystems' own work where it is built, and for the tasks
// and services of subsystems still being built a named stand-in that honours shutdown.
#pragma once

#include <filesystem>
#include <optional>

#include "lib/app.hpp"

namespace ombrel::lib {

Collaborators default_collaborators();

// The folder of the running executable, where the engine's resources ("sidecar/...") are installed.
std::optional<std::filesystem::path> executable_dir();

// Stand-in for a long-lived task not built yet: waits until stopped.
void idle_until_stopped(std::string_view task, std::stop_token stop);

// Stand-in for a job-runner loop not built yet: ends once the worker state is shutting down, looking
// only when the state changed.
void idle_until_shutting_down(const AppHandle& app, std::string_view task, std::stop_token stop);

}  // namespace ombrel::lib
