// A recording window shell for tests: windows, monitors, events, invoke, emits and trays in memory.
//
// The thread that constructs it is the main thread (rebind with bind_main_thread). Every call that the
// real shell allows only on the main thread is checked: a call from another thread is a test failure.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakes/platform/fake_status_icon.hpp"
#include "platform/window_shell.hpp"

namespace ombrel::platform::fakes {

class FakeWindowShell;

class FakeWindow final : public Window {
 public:
  struct State {
    bool visible = false;
    bool focused = false;
    PhysicalPosition position;
    PhysicalSize outer_size{360, 640};
    PhysicalSize inner_size{360, 640};
    double scale_factor = 1.0;
    // The view the page lays out in (logical pixels), and the page's zoom.
    LogicalSize view_size{360, 640};
    double page_zoom = 1.0;
    std::optional<Monitor> monitor;
    PageHealth page_health = PageHealth::Answering;
  };

  FakeWindow(std::string label, const FakeWindowShell& shell) : label_(std::move(label)), shell_(shell) {}

  // What the window is now, what was asked of it ("show", "set_position(1,2)", "set_inner_size(360x480)")
  // and the operations that fail (by the member's name: "show", "current_monitor", ...).
  State state;
  std::vector<std::string> calls;
  std::set<std::string> failing;

  std::string_view label() const override { return label_; }
  Result<bool> is_visible() const override;
  Status show() override;
  Status hide() override;
  Status set_focus() override;
  Result<PhysicalPosition> outer_position() const override;
  Result<PhysicalSize> outer_size() const override;
  Result<PhysicalSize> inner_size() const override;
  Status set_position(PhysicalPosition position) override;
  Status set_inner_size(LogicalSize size) override;
  // state.view_size; not recorded in calls.
  Status set_view_size(LogicalSize size) override;
  Result<double> page_zoom() const override;
  Result<double> scale_factor() const override;
  Result<std::optional<Monitor>> current_monitor() const override;
  // state.page_health; the questions are counted, not recorded in calls.
  PageHealth page_health() override;
  int page_questions = 0;

 private:
  Status check(std::string_view operation) const;

  std::string label_;
  const FakeWindowShell& shell_;
};

struct EmittedEvent {
  std::string event;
  std::string payload_json;
  bool operator==(const EmittedEvent&) const = default;
};

class FakeWindowShell final : public WindowShell {
 public:
  FakeWindowShell();
  ~FakeWindowShell() override;

  // --- set-up of the fake (main thread) ---
  FakeWindow& add_window(std::string label);
  void remove_window(std::string_view label);
  FakeWindow* window(std::string_view label);
  void set_monitors(std::vector<Monitor> monitors) { monitors_ = std::move(monitors); }
  void fail_monitors(bool fail) { fail_monitors_ = fail; }
  void fail_tray_creation(std::string error) { tray_error_ = std::move(error); }
  void bind_main_thread() { main_thread_ = std::this_thread::get_id(); }
  // Keeps the handlers without running a loop, for tests that drive events themselves.
  void install(ShellHandlers handlers) { handlers_ = std::move(handlers); }

  // --- driving it (main thread) ---
  void fire(RunEvent& event);
  void fire(std::string_view window_label, WindowEvent& event);
  // Calls the invoke handler as the page of that window would; the future gets the reply.
  std::future<InvokeOutcome> invoke(std::string command, std::string arguments_json = "{}",
                                    std::string window_label = "main");
  // Runs the tasks posted so far; whether any ran.
  bool run_pending();
  // How many posted tasks have run so far.
  std::size_t tasks_run() const { return tasks_run_; }
  // Runs posted tasks until the condition holds or the deadline passes; whether it holds.
  bool wait_until(const std::function<bool()>& condition,
                  std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Ends run() at once with this code, whatever the handlers say.
  void force_stop(std::int32_t code);

  // --- what happened (any thread) ---
  std::vector<EmittedEvent> emitted() const;
  std::vector<std::int32_t> exit_requests() const;
  int restart_requests() const;
  // Calls made off the main thread, by operation name.
  std::vector<std::string> thread_violations() const;
  FakeStatusIcon* tray(std::string_view id);

  // Records (and fails the test for) a call off the main thread.
  void expect_main_thread(std::string_view operation) const;

  // --- WindowShell ---
  Result<std::int32_t> run(ShellHandlers handlers) override;
  void post_to_main(std::function<void()> task) override;
  bool is_main_thread() const override;
  void emit(std::string event, std::string payload_json) override;
  void request_exit(std::int32_t code) override;
  void request_restart() override;
  ProcessEnvironment process_environment() const override;
  std::shared_ptr<Window> find_window(std::string_view label) override;
  Result<std::vector<Monitor>> monitors() const override;
  Result<std::shared_ptr<StatusIcon>> create_tray(TraySpec spec) override;
  std::shared_ptr<StatusIcon> find_tray(std::string_view id) override;

 private:
  void deliver_exit_request(std::optional<std::int32_t> code);

  std::thread::id main_thread_;
  ShellHandlers handlers_;
  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
  std::map<std::string, std::shared_ptr<FakeStatusIcon>, std::less<>> trays_;
  std::vector<Monitor> monitors_;
  bool fail_monitors_ = false;
  std::string tray_error_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::size_t tasks_run_ = 0;  // main thread only
  std::vector<EmittedEvent> emitted_;
  std::vector<std::int32_t> exit_requests_;
  int restart_requests_ = 0;
  mutable std::vector<std::string> violations_;
  std::optional<std::int32_t> stop_code_;
};

}  // namespace ombrel::platform::fakes
