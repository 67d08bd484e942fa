// App: the running application, the one value the window shell manages for the whole process. Every
// command, handler and task reaches the rest of the system through an AppHandle to it:
//
//   AppParts    the shared state start-up builds (worker state, sidecar pool, keep-awake guard)
//   App         those handles plus the ones made empty at start, the platform services, the worker
//               state's clock and data directory, the timings, the runtime, the seams to other
//               subsystems, and the shutdown flags
//   AppHandle   the shared handle to App that tasks and handlers copy
//
// The managed handles are never replaced; only what lies behind their locks changes (and
// `panel_height`).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "api/client.hpp"
#include "app/first_view.hpp"
#include "app/process_control.hpp"
#include "app/runtime.hpp"
#include "app/timings.hpp"
#include "awake/keep_awake.hpp"
#include "core/runtime/change_signal.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/guarded.hpp"
#include "keychain/keychain.hpp"
#include "platform/file_dialog.hpp"
#include "platform/invoke.hpp"
#include "platform/opener.hpp"
#include "platform/owner_auth.hpp"
#include "platform/power.hpp"
#include "platform/updater.hpp"
#include "platform/window_shell.hpp"
#include "portal/env.hpp"
#include "sidecar/pool.hpp"
#include "update/updates.hpp"
#include "worker/intake/side_tasks.hpp"
#include "worker/state/paired_work.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::app {

inline constexpr std::uint32_t kInitialPanelHeight = 640;

class App;
using AppHandle = std::shared_ptr<App>;

// A long-lived task: runs until it ends by itself or its stop is requested.
using TaskBody = std::function<void(const AppHandle&, std::stop_token)>;

// The engine's interpreter and the two résumé scripts, resolved once by set-up for the queue puller.
using EnginePaths = worker::WorkshopScripts;

// The long-lived tasks set-up starts, in its order.
struct LongLivedTasks {
  TaskBody start_engine;
  TaskBody session_refresh;
  TaskBody heartbeat;
  TaskBody update_check;
  std::function<void(const AppHandle&, const EnginePaths&, std::stop_token)> queue_puller;
  TaskBody decision_poller;
  TaskBody ack;
  TaskBody hold_runner;
  TaskBody handoff_runner;
  TaskBody needs_you_refresher;
  TaskBody tray_refresher;
  // Gives back the devices owed back (worker/pairing/give_back.hpp).
  TaskBody give_back;
  // One-shot: the lock-key check of a paired start.
  TaskBody lock_key_check;
};

// The résumé subsystem's tasks that the queue puller starts, each run on a task of its own
// (worker/intake/side_tasks.hpp says what each must clear when it ends), for the work of the pull that
// started it; the stop token is the task's.
struct ResumeTaskBodies {
  std::function<void(const AppHandle&, const worker::PairedWork&, const worker::ResumeUploadJob&,
                     std::stop_token)>
      save_resume;
  std::function<void(const AppHandle&, const worker::PairedWork&, const records::ResumeRendition&,
                     std::stop_token)>
      sync_resume;
  std::function<void(const AppHandle&, const worker::PairedWork&, const EnginePaths&,
                     const api::WorkshopTask&, std::stop_token)>
      workshop;
};

// The work of other subsystems that the shell calls.
struct Collaborators {
  // Builds the panel view under the worker-state lock and emits it to the page.
  std::function<void(const AppHandle&)> push_state;
  // The same, but emits only a view that differs from the last one emitted; true when it emitted.
  std::function<bool(const AppHandle&)> push_changed_state;
  // How long until the view built from `state` at `local_now` changes with time alone; nothing: never.
  // Read under the worker-state lock.
  std::function<std::optional<core::Duration>(const worker::WorkerState& state, core::WallTime local_now)>
      view_changes_in;
  // Pulls the account's worker settings into the worker state for the pairing `work` was begun in, ending
  // at the work's stop; logs its own failures.
  std::function<void(const AppHandle&, const worker::PairedWork& work)> pull_config;
  // Tells the account the person paused or resumed ("pause" / "resume"); only a failure matters.
  std::function<std::expected<void, api::ApiError>(const api::ApiClient&, std::string_view action)>
      queue_state;
  // Adds a résumé through the file dialog; an error text on failure.
  std::function<std::expected<void, std::string>(const AppHandle&)> add_resume_from_dialog;
  // The panel page's commands; false for a command it does not know.
  std::function<bool(const AppHandle&, const platform::InvokeRequest&, const platform::InvokeReply&)> invoke;
  // The application's resource folder, asked afresh each time; nothing when it can't be named.
  std::function<std::optional<std::filesystem::path>()> resource_dir;
  // Sets up the self-updater for a check or an install.
  platform::SelfUpdaterFactory make_updater;
  LongLivedTasks tasks;
  ResumeTaskBodies resume_tasks;
};

// The platform and runtime services, all outliving the application.
struct Services {
  platform::WindowShell* shell = nullptr;
  platform::Opener* opener = nullptr;
  platform::FileDialog* file_dialog = nullptr;
  platform::PowerManager* power = nullptr;
  const keychain::Keychain* keychain = nullptr;
  Runtime* runtime = nullptr;
  ProcessControl* process = &real_process_control();
  // Asks the device owner before a saved password is shown; none: the check is unavailable.
  platform::OwnerAuthenticator* owner_auth = nullptr;
};

// The shared state start-up builds App from.
struct AppParts {
  std::shared_ptr<core::Guarded<worker::WorkerState>> worker_state;
  sidecar::SharedPool sidecar_pool;
  std::shared_ptr<core::Guarded<awake::KeepAwake>> keep_awake_guard;
};

class App {
 public:
  App(Services services, Timings timings, Collaborators collaborators, AppParts parts);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The managed handles, in their order.
  const std::shared_ptr<core::Guarded<worker::WorkerState>> worker_state;
  const sidecar::SharedPool sidecar_pool;
  const std::shared_ptr<core::Guarded<awake::KeepAwake>> keep_awake_guard;
  // The debounced panel-position save: the last one started (a newer move cancels it).
  const std::shared_ptr<core::Guarded<std::optional<TaskHandle>>> pending_save;
  // The update the self-updater found, waiting for installation.
  const std::shared_ptr<update::PendingSlot> pending_update;
  // The text of the last view emitted to the page, whoever pushed it; emitted under this lock, so it is
  // the one the page received last.
  const std::shared_ptr<core::Guarded<std::string>> pushed_view;
  // Logical pixels; loaded and stored with relaxed ordering.
  std::atomic<std::uint32_t> panel_height{kInitialPanelHeight};
  // The worker state's data directory, readable without its lock (it never changes).
  const std::filesystem::path data_dir;
  // Shared by every user of the job-site passwords of that directory (portal_env).
  const std::shared_ptr<portal::PortalLocks> portal_locks;
  // Whether the panel page has drawn its first view, and a show that waits for it.
  const std::shared_ptr<FirstViewGate> first_view;
  // Raised each time the panel is shown after being hidden (show_panel); its generation counts the shows.
  core::ChangeSignal panel_shown;
  // Whether the panel window is shown, readable from any thread without asking the main thread. Set on
  // the main thread by show_panel and hide_panel, the only ways our code shows or hides it.
  std::atomic<bool> panel_visible{false};

  platform::WindowShell& shell() const { return *services_.shell; }
  platform::Opener& opener() const { return *services_.opener; }
  // Nothing when this computer has no way to ask the device owner.
  platform::OwnerAuthenticator* owner_auth() const { return services_.owner_auth; }
  platform::FileDialog& file_dialog() const { return *services_.file_dialog; }
  platform::PowerManager& power() const { return *services_.power; }
  const keychain::Keychain& keychain() const { return *services_.keychain; }
  // The worker state's clock, readable without its lock (it never changes).
  const core::Clock& clock() const { return *clock_; }
  Runtime& runtime() const { return *services_.runtime; }
  ProcessControl& process() const { return *services_.process; }
  const Timings& timings() const { return timings_; }
  const Collaborators& collaborators() const { return collaborators_; }

  // Set by the first entry into the shutdown routine; never cleared.
  std::atomic<bool> shutdown_started{false};
  // The application's stop, requested as the shutdown routine starts: work a command started that must
  // not hold up the quit (an update's download and unpack) ends at it.
  std::stop_source quit_stop;
  // Set by the shutdown routine right before it asks the shell to exit or restart: an exit from then on
  // is the routine's own and goes through.
  std::atomic<bool> quitting{false};
  // Set while a browser install runs.
  std::atomic<bool> install_running{false};

 private:
  Services services_;
  const core::Clock* clock_;
  Timings timings_;
  Collaborators collaborators_;
};

// Starts a long-lived task of the application on its own named thread (nothing for an empty body).
TaskHandle spawn_task(const AppHandle& app, core::ThreadName name, TaskBody body);

// Whether the backend context holds a device token (the computer is paired).
bool has_device_token(const worker::WorkerState& state);

// The data directory, keychain, clock and locks the job-site credential code works with.
portal::PortalEnv portal_env(const App& app);

}  // namespace ombrel::app
