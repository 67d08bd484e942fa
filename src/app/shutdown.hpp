// Run events and the orderly shutdown.
//
// The routine requests the application's stop (App::quit_stop), tells the job runner's loops to end,
// gives the keep-awake assertion back, tells every engine to quit (killing those that don't by a shared
// deadline), waits within its bound for the pairings under way to end and the tokens of devices given back to
// be kept, and only then asks the shell to exit with status 0 or to restart. A watchdog bounds the whole.
#pragma once

#include <string_view>

#include "app/app.hpp"
#include "platform/events.hpp"

namespace ombrel::app {

enum class ShutdownAction { Exit, Restart };

// "Exit" or "Restart".
std::string_view debug_text(ShutdownAction action);

// Runs at most once per process: a second entry returns at once. Never fails; returns after asking the
// shell to exit or restart.
void shutdown(const AppHandle& app, ShutdownAction action);

// After the watchdog time, logs and forces the exit (status 0) or the restart at once. Returns early only
// when `stop` is requested.
void shutdown_watchdog(const AppHandle& app, platform::ProcessEnvironment environment, ShutdownAction action,
                       std::stop_token stop);

// The run-event handler (main thread, never blocks): a reopen shows the panel; an exit request while not
// quitting is held back (unless it is a restart) and turned into the shutdown routine.
void on_run_event(const AppHandle& app, platform::RunEvent& event);

}  // namespace ombrel::app
