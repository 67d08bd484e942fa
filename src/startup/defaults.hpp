// How the released application is wired: each subsystem's own tasks and services.
#pragma once

#include <filesystem>
#include <optional>

#include "app/app.hpp"

namespace ombrel::startup {

app::Collaborators default_collaborators();

// The folder of the running executable, where the engine's resources ("sidecar/...") are installed.
std::optional<std::filesystem::path> executable_dir();

}  // namespace ombrel::startup
