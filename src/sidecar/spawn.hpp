// Starting a slot's engine, and the clean interpreter command every other script run uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/process/command.hpp"
#include "sidecar/pool.hpp"

namespace ombrel::sidecar {

// The slot's debugging port: 9433 + slot.
std::uint16_t cdp_port(std::size_t slot);

// The slot's browser profile folder: DATA/browser-profile-{slot}.
std::filesystem::path profile_dir(const std::filesystem::path& data_dir, std::size_t slot);

// The interpreter with the interpreter's own variables cleaned (no PYTHONPATH, PYTHONHOME, PYTHONSTARTUP;
// no user site; no bytecode written beside the scripts, the cache under DATA/pycache), the browsers
// folder DATA/ms-playwright, and this worker's owner mark. No arguments yet.
core::Command python_command(const std::string& interpreter, const std::filesystem::path& data_dir);

// The browsers folder to hand to the engine: PLAYWRIGHT_BROWSERS_PATH when set and not empty, else
// DATA/ms-playwright when it holds a complete Chromium build (a "chromium-" folder with a regular file
// INSTALLATION_COMPLETE), else nothing.
std::optional<std::filesystem::path> installed_browsers_dir(const std::filesystem::path& data_dir);

// The engine's own command for a slot: interpreter "-u" adapter, with the engine's variables and this
// worker's owner mark.
core::Command engine_command(const EngineFiles& files, const std::filesystem::path& data_dir,
                             std::size_t slot);

// Makes sure the slot holds a running engine, holding the pool lock through the whole start: starts it
// and waits for its "ready" event, a wait that the pool's closing ends. A failure leaves the slot empty.
std::expected<void, std::string> spawn_slot(SidecarPool::Lock& pool, std::size_t slot);

}  // namespace ombrel::sidecar
