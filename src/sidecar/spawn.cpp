/*
 * Starts the engine process of a pool slot and gives it to the pool only after it has reported
 * ready. The slot number fixes both the debugging port and the profile folder, so engines in
 * different slots share neither. Both command builders clean the interpreter's environment in the
 * same way and add the owner mark by which a later worker recognises leftovers. The sweep for such
 * leftovers is requested before the spawn, because one of them may still hold the port and profile
 * the new engine needs.
 */
#include "sidecar/spawn.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "core/encoding/utf8.hpp"
#include "core/files/files.hpp"
#include "core/log/log.hpp"
#include "sidecar/commands.hpp"
#include "sidecar/stale_engines.hpp"

namespace ombrel::sidecar {
namespace {

constexpr std::uint16_t kFirstCdpPort = 9433;

core::Command& clean_python_environment(core::Command& command, const std::filesystem::path& data_dir) {
  // Inherited values of these variables could make the interpreter load foreign modules or run a
  // start-up script, so they are removed before the fixed settings are added.
  return command.env_remove("PYTHONPATH")
      .env_remove("PYTHONHOME")
      .env_remove("PYTHONSTARTUP")
      .env("PYTHONNOUSERSITE", "1")
      .env("PYTHONDONTWRITEBYTECODE", "1")
      .env("PYTHONPYCACHEPREFIX", (data_dir / "pycache").string())
      .env(std::string(kOwnerVariable), this_worker(data_dir).text());
}

bool engine_log_wanted() {
  // Only the exact value "1" turns the log on; an unset or empty variable, or "true", leaves it
  // off.
  const char* value = std::getenv("OMBREL_ENGINE_LOG");
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace

// Slot 0 gets 9433 and slot 2 gets 9435. The cast narrows, so a slot above 56102 would wrap past
// the highest port, 65535.
std::uint16_t cdp_port(std::size_t slot) { return static_cast<std::uint16_t>(kFirstCdpPort + slot); }

std::filesystem::path profile_dir(const std::filesystem::path& data_dir, std::size_t slot) {
  return data_dir / fmt::format("browser-profile-{}", slot);
}

core::Command python_command(const std::string& interpreter, const std::filesystem::path& data_dir) {
  core::Command command(interpreter);
  clean_python_environment(command, data_dir);
  // Set whether or not the folder exists, unlike in engine_command: a browser that Playwright
  // installs through this command then lands where installed_browsers_dir looks when the worker's
  // own variable is unset.
  command.env("PLAYWRIGHT_BROWSERS_PATH", (data_dir / "ms-playwright").string());
  return command;
}

std::optional<std::filesystem::path> installed_browsers_dir(const std::filesystem::path& data_dir) {
  // A folder named in the worker's own environment wins and is returned without a look for a
  // browser inside it.
  if (const char* value = std::getenv("PLAYWRIGHT_BROWSERS_PATH"); value != nullptr && *value != '\0') {
    return std::filesystem::path(value);
  }
  const auto browsers = data_dir / "ms-playwright";
  std::error_code error;
  // The error-code form matters: before the first installation the folder may be missing, and that
  // has to give nothing rather than throw.
  std::filesystem::directory_iterator listing(browsers, error);
  if (error) return std::nullopt;
  for (auto entry = listing; entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    if (error) break;
    const std::string name = core::to_utf8_lossy(entry->path().filename().native());
    // The hyphen is part of the test: "chromium-1200" passes, while "chromium_headless_shell-1200"
    // does not.
    if (name.size() <= 8 || !name.starts_with("chromium-")) continue;
    std::error_code ignored;
    // The folder name alone is not enough, since an interrupted installation can leave a partial
    // folder behind. An error while checking counts as no marker, and the search goes on.
    if (std::filesystem::is_regular_file(entry->path() / "INSTALLATION_COMPLETE", ignored)) return browsers;
  }
  return std::nullopt;
}

core::Command engine_command(const EngineFiles& files, const std::filesystem::path& data_dir,
                             std::size_t slot) {
  core::Command command(files.interpreter);
  // Python's "-u" switches off output buffering. Without it the ready event could sit in the
  // child's buffer until the wait in spawn_slot runs out.
  command.arg("-u").arg(files.adapter);
  command.env("OMBREL_ENGINE_DIR", files.engine_dir)
      .env("DOZI_PROFILE_DIR", profile_dir(data_dir, slot).string())
      .env("DOZI_CDP_PORT", std::to_string(cdp_port(slot)))
      .env("DOZI_FAILURES_PATH", (data_dir / "failures.jsonl").string())
      .env("PYTHONUNBUFFERED", "1");
  clean_python_environment(command, data_dir);
  // When no folder is found the variable is not set here, which leaves Playwright to its own
  // default location.
  if (auto browsers = installed_browsers_dir(data_dir)) {
    command.env("PLAYWRIGHT_BROWSERS_PATH", browsers->string());
  }
  return command;
}

std::expected<void, std::string> spawn_slot(SidecarPool::Lock& pool, std::size_t slot) {
  if (slot >= pool.slot_count()) return std::unexpected(fmt::format("sidecar slot {} does not exist", slot));
  const SidecarSlot& entry = pool.slot(slot);
  if (entry.busy()) return std::unexpected(fmt::format("sidecar slot {} is in use", slot));
  // An engine already in the slot counts as success. This comes before the closing test, so a
  // filled slot succeeds even while the pool is closing.
  if (entry.process()) return {};
  if (pool.pool().closed()) return std::unexpected(std::string(kClosingText));
  pool.pool().stop_stale_engines_once();

  const auto& environment = *pool.pool().environment();
  const auto profile = profile_dir(environment.data_dir, slot);
  // The profile keeps the person's sign-ins: private to them. The engine reports its own trouble if the
  // folder cannot be made.
  (void)core::create_private_dirs(profile);

  const EngineFiles& files = pool.files();
  auto child = core::Child::spawn(engine_command(files, environment.data_dir, slot));
  if (!child) {
    return std::unexpected(fmt::format("could not start the engine sidecar with {}: {}", files.interpreter,
                                       child.error().message));
  }
  // From here a local pointer owns the process. Every early return below destroys it, which kills
  // the engine and leaves the slot empty.
  auto process = std::make_unique<SidecarProcess>(std::move(*child), slot, profile, cdp_port(slot),
                                                  engine_log_wanted(), *environment.clock);
  if (!process->stdin_writer().valid()) return std::unexpected(std::string("sidecar has no stdin"));

  const core::Clock& clock = *environment.clock;
  // Fixed once before the loop, so other events that arrive before the ready one do not lengthen
  // the wait.
  const core::MonoTime deadline = clock.deadline_after(kReadyTimeout);
  while (true) {
    auto event = process->events().receive_until(clock, deadline, pool.pool().closing());
    if (!event) {
      switch (event.error()) {
        case core::ReceiveError::Closed:
          return std::unexpected(std::string("the engine sidecar exited during start-up"));
        case core::ReceiveError::Stopped:
          return std::unexpected(std::string(kClosingText));
        default:
          return std::unexpected(std::string("the engine sidecar did not come up in 60 s"));
      }
    }
    // Events of other types that come first are read and dropped; the loop then waits on for the
    // time that remains.
    if (event->type == event_type::kReady) break;
  }
  log::info(log::target::kSidecar, "sidecar slot {} up on port {}", slot, cdp_port(slot));
  pool.place_engine(slot, std::move(process));
  return {};
}

}  // namespace ombrel::sidecar
