// The engine start-up, run once per process as the first task of the set-up step: locate the engine,
// install the pinned browser on first run, rebuild the pool for the configured slots, start slot 0 and
// ping it. Nothing here stops the application: failures are logged, and a failed start or ping leaves
// "E_ENGINE_UNAVAILABLE" as the last error code. It drives both the engine sidecar and the browser
// install, so it sits above them.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "sidecar/host.hpp"

namespace ombrel::app {

inline constexpr std::string_view kEngineUnavailable = "E_ENGINE_UNAVAILABLE";
// The revision probe is one short interpreter run; it may not hold up start-up for longer than this.
inline constexpr std::chrono::seconds kRevisionProbeTimeout{60};

// The Chromium revision the bundled Playwright expects, as trimmed text.
std::expected<std::string, std::string> pinned_chromium_revision(const std::string& interpreter,
                                                                 const std::filesystem::path& data_dir);

// Writes a ping to slot 0's engine and waits, holding the pool lock, until the ping's deadline for a
// "pong" or "result" event carrying its id exactly. The pool's closing ends the wait.
std::expected<void, std::string> ping_slot_zero(sidecar::SidecarPool::Lock& pool);

// The whole start-up; ends with a state push.
void run_engine_startup(sidecar::EngineHost& host);

}  // namespace ombrel::app
