// What the engine processes need from the rest of the worker, given once when the pool is built.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime/clock.hpp"

namespace ombrel::sidecar {

// Writes the crash marker of an engine that died: kind, message, its last standard-error lines.
using CrashMarkerWriter = std::function<void(const std::string& kind, const std::string& message,
                                             const std::vector<std::string>& tail)>;

struct SidecarEnvironment {
  // The data directory: profile folders, the failure log, the interpreter's cache and the browsers.
  std::filesystem::path data_dir;
  // Every engine wait (ready, calls, the start-up ping) runs against this clock.
  const core::Clock* clock = &core::real_clock();
  CrashMarkerWriter write_crash_marker;
};

using SharedEnvironment = std::shared_ptr<const SidecarEnvironment>;

}  // namespace ombrel::sidecar
