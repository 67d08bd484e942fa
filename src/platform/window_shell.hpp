// The window shell: the application's event loop, its web-view windows, the page bridge and the tray.
//
// Threads: the members marked "any thread" may be called from anywhere; every other member only on the
// main thread, the one that runs the event loop. Work for the main thread is posted with post_to_main.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/events.hpp"
#include "platform/geometry.hpp"
#include "platform/invoke.hpp"
#include "platform/result.hpp"
#include "platform/status_icon.hpp"
#include "platform/window.hpp"

namespace ombrel::platform {

// What a restart needs: the executable and the arguments it was started with.
struct ProcessEnvironment {
  std::filesystem::path executable;
  std::vector<std::string> arguments;  // without the program name
};

// The handlers the application registers before the loop runs; each is called on the main thread.
struct ShellHandlers {
  // Once, when the loop starts and the windows exist. An error ends run() with that error.
  std::function<Status()> setup;
  std::function<void(RunEvent&)> on_run_event;
  std::function<void(Window&, WindowEvent&)> on_window_event;
  InvokeHandler on_invoke;
};

class WindowShell {
 public:
  virtual ~WindowShell() = default;

  // Runs the event loop on the calling thread, which becomes the main thread, until an exit request goes
  // through; returns the exit code (kRestartExitCode after a restart request, which then starts the
  // application anew). An error when the loop could not start or set-up failed.
  virtual Result<std::int32_t> run(ShellHandlers handlers) = 0;

  // Any thread: runs the task on the main thread soon; never waits for it.
  virtual void post_to_main(std::function<void()> task) = 0;
  // Any thread.
  virtual bool is_main_thread() const = 0;
  // Any thread, fire and forget: delivers the event with a JSON payload to the listeners of every page.
  virtual void emit(std::string event, std::string payload_json) = 0;
  // Any thread: asks the loop to end with this code (an exit request the run-event handler may hold back).
  virtual void request_exit(std::int32_t code) = 0;
  // Any thread: ends the loop with kRestartExitCode and starts the application anew.
  virtual void request_restart() = 0;
  // Any thread.
  virtual ProcessEnvironment process_environment() const = 0;

  // A web-view window by its label; nothing when there is none.
  virtual std::shared_ptr<Window> find_window(std::string_view label) = 0;
  // The monitors now connected, in the desktop's order.
  virtual Result<std::vector<Monitor>> monitors() const = 0;
  virtual Result<std::shared_ptr<StatusIcon>> create_tray(TraySpec spec) = 0;
  virtual std::shared_ptr<StatusIcon> find_tray(std::string_view id) = 0;
};

// Replaces this process with a new start of the executable, at once and without clean-up.
[[noreturn]] void restart_now(const ProcessEnvironment& environment);

}  // namespace ombrel::platform
