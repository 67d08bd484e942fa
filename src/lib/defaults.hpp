// How the released application is wired: each subsystem's own tasks and services.
#pragma once

#include <filesystem>
#include <optional>

#include "lib/app.hpp"

namespace ombrel::lib {

Collaborators default_collaborators();

// The folder of the running executable, where the engine's resources ("sidecar/...") are installed.
std::optional<std::filesystem::path> executable_dir();

}  // namespace ombrel::lib
