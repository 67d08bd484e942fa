// A whole application for tests: the fake window shell (the test thread is its main thread), recording
// platform services, an in-memory keychain, a worker state in a private data directory, an engine pool of
// fake engines, and collaborators that record what the shell asks of other subsystems.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/tray_wiring.hpp"
#include "core/identity.hpp"
#include "core/runtime/manual_clock.hpp"
#include "fakes/engine/engine_pool.hpp"
#include "fakes/keychain/fake_keychain_store.hpp"
#include "fakes/platform/fake_services.hpp"
#include "fakes/platform/fake_window_shell.hpp"
#include "panel/view_changes.hpp"
#include "startup/defaults.hpp"
#include "startup/intake_tasks.hpp"
#include "startup/startup.hpp"
#include "support/keychain_wait.hpp"
#include "support/scratch.hpp"
#include "support/stand_ins.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::app::testing {

// Records the forced exits and restarts instead of doing them.
class FakeProcessControl final : public ProcessControl {
 public:
  void exit_now(int status) override {
    std::lock_guard lock(mutex_);
    exits_.push_back(status);
    changed_.notify_all();
  }
  void restart_now(const platform::ProcessEnvironment& environment) override {
    std::lock_guard lock(mutex_);
    restarts_.push_back(environment);
    changed_.notify_all();
  }
  std::vector<int> exits() const {
    std::lock_guard lock(mutex_);
    return exits_;
  }
  std::vector<platform::ProcessEnvironment> restarts() const {
    std::lock_guard lock(mutex_);
    return restarts_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> exits_;
  std::vector<platform::ProcessEnvironment> restarts_;
};

// What the shell asked of other subsystems, in order ("push_state", "queue_state pause", "task heartbeat").
class Recorder {
 public:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t count(std::string_view call) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Every collaborator records its call; every long-lived task records its start and idles until stopped
// (the runners until the worker state is shutting down). The tray refresher is the real one.
inline Collaborators recording_collaborators(const std::shared_ptr<Recorder>& recorder) {
  Collaborators c;
  c.push_state = [recorder](const AppHandle&) { recorder->add("push_state"); };
  c.push_changed_state = [recorder](const AppHandle&) {
    recorder->add("push_changed_state");
    return true;
  };
  c.view_changes_in = panel::view_changes_in;
  c.pull_config = [recorder](const AppHandle&, const worker::PairedWork&) { recorder->add("pull_config"); };
  c.queue_state = [recorder](const api::ApiClient&,
                             std::string_view action) -> std::expected<void, api::ApiError> {
    recorder->add("queue_state " + std::string(action));
    return {};
  };
  c.add_resume_from_dialog = [recorder](const AppHandle&) -> std::expected<void, std::string> {
    recorder->add("add_resume");
    return std::unexpected(std::string("the file was not a résumé"));
  };
  c.invoke = [](const AppHandle&, const platform::InvokeRequest&, const platform::InvokeReply&) {
    return false;
  };
  c.resource_dir = [] { return std::optional<std::filesystem::path>(); };
  const auto idle = [recorder](std::string name) -> TaskBody {
    return [recorder, name](const AppHandle&, std::stop_token stop) {
      recorder->add("task " + name);
      idle_until_stopped(name, std::move(stop));
    };
  };
  c.tasks.start_engine = idle("start_engine");
  c.tasks.session_refresh = idle("session_refresh");
  c.tasks.heartbeat = idle("heartbeat");
  c.tasks.update_check = idle("update_check");
  c.tasks.queue_puller = [recorder](const AppHandle&, const EnginePaths&, std::stop_token stop) {
    recorder->add("task queue_puller");
    idle_until_stopped("queue puller", std::move(stop));
  };
  c.tasks.decision_poller = idle("decision_poller");
  c.tasks.ack = idle("ack");
  c.tasks.hold_runner = [recorder](const AppHandle& app, std::stop_token stop) {
    recorder->add("task hold_runner");
    idle_until_shutting_down(app, "hold runner", std::move(stop));
  };
  c.tasks.handoff_runner = [recorder](const AppHandle& app, std::stop_token stop) {
    recorder->add("task handoff_runner");
    idle_until_shutting_down(app, "hand-off runner", std::move(stop));
  };
  c.tasks.needs_you_refresher = idle("needs_you_refresher");
  c.tasks.tray_refresher = [recorder](const AppHandle& app, std::stop_token stop) {
    recorder->add("task tray_refresher");
    refresh_tray(app, std::move(stop));
  };
  c.tasks.give_back = idle("give_back");
  c.tasks.lock_key_check = [recorder](const AppHandle&, std::stop_token) {
    recorder->add("task lock_key_check");
  };
  c.resume_tasks = stand_in_resume_tasks();
  return c;
}

// Short lock waits for tests; engines get enough time to exit on a loaded machine.
inline Timings short_timings() {
  Timings t;
  t.shutdown_lock_wait = std::chrono::milliseconds(200);
  t.engine_exit_wait = std::chrono::seconds(4);
  t.shutdown_line_write = std::chrono::milliseconds(500);
  t.engine_kill_wait = std::chrono::milliseconds(500);
  t.shutdown_watchdog = std::chrono::seconds(10);
  return t;
}

struct HarnessOptions {
  // A manual clock, or nothing for the real one.
  bool manual_clock = false;
  std::size_t engine_slots = 3;
  Timings timings = short_timings();
  core::SecretText device_token = "device-token-1";
  config::Config config = config::defaults();
  // A fake owner check (answering Refused until told otherwise); false: this computer has none.
  bool owner_check = true;
  // Changes the recording collaborators before the application is made.
  std::function<void(Collaborators&)> adjust;
  // The panel page has drawn its first view, as it has soon after a start; false: a show waits for it.
  bool page_drawn = true;
};

class Harness {
 public:
  explicit Harness(HarnessOptions options = {})
      : clock_(options.manual_clock ? static_cast<const core::Clock*>(&manual) : &core::real_clock()),
        engines(options.engine_slots, *clock_),
        keychain(store, *clock_, std::string(identity::kAppIdentifier),
                 ombrel::testing::keychain_wait(*clock_)),
        recorder(std::make_shared<Recorder>()) {
    // The backend context keeps its secrets in the harness's keychain, as the application's does.
    auto api_services = std::make_shared<api::ApiServices>();
    api_services->keychain = std::shared_ptr<keychain::Keychain>(std::shared_ptr<void>(), &keychain);
    auto state =
        worker::new_state(options.config,
                          api::make_api_client(options.config.api_base, options.device_token,
                                               options.config.anon_key, nullptr, std::move(api_services)),
                          *clock_, data.path());
    // The state reads the pool's free-slot flag.
    state.jobs.free_slot = engines.pool()->free_flag();
    auto guard = std::make_shared<core::Guarded<awake::KeepAwake>>(power);
    Services services{&shell, &opener, &file_dialog, &power, &keychain, &runtime, &process};
    if (options.owner_check) services.owner_auth = &owner_auth;
    Collaborators collaborators = recording_collaborators(recorder);
    if (options.adjust) options.adjust(collaborators);
    app = startup::make_app(services, options.timings, std::move(collaborators),
                            AppParts{std::make_shared<core::Guarded<worker::WorkerState>>(std::move(state)),
                                     engines.pool(), std::move(guard)});
    if (options.page_drawn) app->first_view->page_drawn();
    shell.add_window("main");
  }

  ~Harness() {
    runtime.stop();
    store->release();
  }

  const core::Clock& clock() const { return *clock_; }
  core::Guarded<worker::WorkerState>::Guard state() { return app->worker_state->lock(); }
  platform::fakes::FakeWindow& panel() { return *shell.window("main"); }

  core::ManualClock manual;
  ombrel::testing::ScratchDir data;
  platform::fakes::FakeWindowShell shell;
  platform::fakes::FakeOpener opener;
  platform::fakes::FakeFileDialog file_dialog{&shell};
  platform::fakes::FakePowerManager power;
  platform::fakes::FakeOwnerAuthenticator owner_auth{&shell};
  std::shared_ptr<fakes::FakeKeychainStore> store = std::make_shared<fakes::FakeKeychainStore>();

 private:
  const core::Clock* clock_;

 public:
  fakes::FakeEnginePool engines;
  keychain::Keychain keychain;
  FakeProcessControl process;
  std::shared_ptr<Recorder> recorder;
  AppHandle app;
  Runtime runtime;
};

}  // namespace ombrel::app::testing
