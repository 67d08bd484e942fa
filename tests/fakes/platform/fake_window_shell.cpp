/*
 * Simulates the window shell in memory, including its main thread and event loop. post_to_main
 * queues tasks under mutex_; they are drained either by run(), which loops until a stop code is
 * set, or by a test calling run_pending or wait_until. Exit and restart requests travel through
 * the same queue, so the run-event handler meets them on the draining thread and can hold them
 * back before force_stop is reached. Windows, trays and handlers have no lock and depend on being
 * used from the main thread.
 */
#include "fakes/platform/fake_window_shell.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace ombrel::platform::fakes {

// --- FakeWindow ---

Status FakeWindow::check(std::string_view operation) const {
  // A call off the main thread is reported but goes on, so its result depends only on the failing
  // set.
  shell_.expect_main_thread(operation);
  if (failing.contains(std::string(operation))) return failure(fmt::format("{} failed", operation));
  return {};
}

Result<bool> FakeWindow::is_visible() const {
  if (auto s = check("is_visible"); !s) return std::unexpected(s.error());
  return state.visible;
}

Status FakeWindow::show() {
  // Recorded before the check, as in the other recording setters, so calls also lists attempts
  // that failed.
  calls.emplace_back("show");
  if (auto s = check("show"); !s) return s;
  state.visible = true;
  return {};
}

Status FakeWindow::hide() {
  calls.emplace_back("hide");
  if (auto s = check("hide"); !s) return s;
  state.visible = false;
  // Hiding also takes the focus away, while show() does not give it back; that needs set_focus().
  state.focused = false;
  return {};
}

Status FakeWindow::set_focus() {
  // The record says "focus", but the name that makes it fail is "set_focus".
  calls.emplace_back("focus");
  if (auto s = check("set_focus"); !s) return s;
  state.focused = true;
  return {};
}

Result<PhysicalPosition> FakeWindow::outer_position() const {
  if (auto s = check("outer_position"); !s) return std::unexpected(s.error());
  return state.position;
}

Result<PhysicalSize> FakeWindow::outer_size() const {
  if (auto s = check("outer_size"); !s) return std::unexpected(s.error());
  return state.outer_size;
}

Result<PhysicalSize> FakeWindow::inner_size() const {
  if (auto s = check("inner_size"); !s) return std::unexpected(s.error());
  return state.inner_size;
}

Status FakeWindow::set_position(PhysicalPosition position) {
  calls.push_back(fmt::format("set_position({},{})", position.x, position.y));
  if (auto s = check("set_position"); !s) return s;
  state.position = position;
  return {};
}

Status FakeWindow::set_inner_size(LogicalSize size) {
  calls.push_back(fmt::format("set_inner_size({}x{})", size.width, size.height));
  if (auto s = check("set_inner_size"); !s) return s;
  // Converts logical to physical pixels, rounding halves up: 361 wide at scale 1.5 is 541.5 and
  // becomes 542. The outer size is set to the same value, as this window has no frame.
  const PhysicalSize physical{static_cast<std::uint32_t>(std::lround(size.width * state.scale_factor)),
                              static_cast<std::uint32_t>(std::lround(size.height * state.scale_factor))};
  state.inner_size = physical;
  state.outer_size = physical;
  return {};
}

Status FakeWindow::set_view_size(LogicalSize size) {
  if (auto s = check("set_view_size"); !s) return s;
  state.view_size = size;
  return {};
}

Result<double> FakeWindow::page_zoom() const {
  if (auto s = check("page_zoom"); !s) return std::unexpected(s.error());
  return state.page_zoom;
}

Result<double> FakeWindow::scale_factor() const {
  if (auto s = check("scale_factor"); !s) return std::unexpected(s.error());
  return state.scale_factor;
}

Result<std::optional<Monitor>> FakeWindow::current_monitor() const {
  if (auto s = check("current_monitor"); !s) return std::unexpected(s.error());
  return state.monitor;
}

PageHealth FakeWindow::page_health() {
  shell_.expect_main_thread("page_health");
  // Has no scripted failure; a test sets state.page_health instead.
  ++page_questions;
  return state.page_health;
}

// --- FakeWindowShell ---

FakeWindowShell::FakeWindowShell() : main_thread_(std::this_thread::get_id()) {}

FakeWindowShell::~FakeWindowShell() = default;

FakeWindow& FakeWindowShell::add_window(std::string label) {
  // The label is copied here because it is moved into the map key on the next line. Adding an
  // existing label replaces the window, and the old one lives on only while someone still holds a
  // shared_ptr to it.
  auto window = std::make_shared<FakeWindow>(label, *this);
  auto& slot = windows_[std::move(label)];
  slot = std::move(window);
  return *slot;
}

void FakeWindowShell::remove_window(std::string_view label) {
  if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
}

FakeWindow* FakeWindowShell::window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

void FakeWindowShell::expect_main_thread(std::string_view operation) const {
  // Takes mutex_ when the thread is wrong, so callers must not already hold it.
  if (std::this_thread::get_id() == main_thread_) return;
  {
    std::lock_guard lock(mutex_);
    violations_.emplace_back(operation);
  }
  ADD_FAILURE() << "window shell call off the main thread: " << operation;
}

void FakeWindowShell::fire(RunEvent& event) {
  expect_main_thread("fire run event");
  if (handlers_.on_run_event) handlers_.on_run_event(event);
}

void FakeWindowShell::fire(std::string_view window_label, WindowEvent& event) {
  expect_main_thread("fire window event");
  auto it = windows_.find(window_label);
  if (it == windows_.end()) {
    // An unknown label fails the test and the handler is not called.
    ADD_FAILURE() << "no fake window " << window_label;
    return;
  }
  if (handlers_.on_window_event) handlers_.on_window_event(*it->second, event);
}

std::future<InvokeOutcome> FakeWindowShell::invoke(std::string command, std::string arguments_json,
                                                   std::string window_label) {
  expect_main_thread("invoke");
  // Shared with the reply's callback, so the promise can outlive this call when a handler answers
  // later.
  auto promise = std::make_shared<std::promise<InvokeOutcome>>();
  auto future = promise->get_future();
  InvokeReply reply([promise](InvokeOutcome outcome) { promise->set_value(std::move(outcome)); });
  const InvokeRequest request{command, std::move(arguments_json), std::move(window_label)};
  const bool handled = handlers_.on_invoke && handlers_.on_invoke(request, reply);
  // Covers both a missing handler and one that does not know the command, so the caller's future
  // is not left without an outcome. The text needs command, which is why it was copied into the
  // request and not moved.
  if (!handled) reply.reject(fmt::format("Command {} not found", command));
  return future;
}

bool FakeWindowShell::run_pending() {
  expect_main_thread("run_pending");
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    // Takes the whole queue at once and runs it without the lock, so tasks may post more. Those
    // wait for the next call: with two tasks queued, the first of which posts a third, this call
    // runs two.
    batch.swap(tasks_);
  }
  for (auto& task : batch) {
    task();
    ++tasks_run_;
  }
  return !batch.empty();
}

bool FakeWindowShell::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (true) {
    // Runs before the condition is tested, so work already queued can fulfil it even with a
    // deadline of zero.
    run_pending();
    if (condition()) return true;
    std::unique_lock lock(mutex_);
    // Sleeps at most 5 ms at a time and never past the deadline: with 12 ms and no tasks, the
    // condition is tested at about 0, 5, 10 and 12 ms.
    if (tasks_.empty()) {
      // Posted tasks wake us at once; a condition changed by another thread is seen within a tick.
      if (wake_.wait_until(lock,
                           std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(5)),
                           [&] { return !tasks_.empty(); })) {
        continue;
      }
    }
    if (std::chrono::steady_clock::now() >= until) {
      // run_pending locks the same mutex, so it must be free before this last attempt.
      lock.unlock();
      run_pending();
      return condition();
    }
  }
}

void FakeWindowShell::force_stop(std::int32_t code) {
  std::lock_guard lock(mutex_);
  // Stays set until run() takes it, so a stop asked for beforehand ends run() right after setup,
  // before any queued task.
  stop_code_ = code;
  wake_.notify_all();
}

std::vector<EmittedEvent> FakeWindowShell::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}

std::vector<std::int32_t> FakeWindowShell::exit_requests() const {
  std::lock_guard lock(mutex_);
  return exit_requests_;
}

int FakeWindowShell::restart_requests() const {
  std::lock_guard lock(mutex_);
  return restart_requests_;
}

std::vector<std::string> FakeWindowShell::thread_violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

FakeStatusIcon* FakeWindowShell::tray(std::string_view id) {
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second.get();
}

Result<std::int32_t> FakeWindowShell::run(ShellHandlers handlers) {
  // The thread that calls run() becomes the main thread, even if another one constructed the
  // shell.
  bind_main_thread();
  handlers_ = std::move(handlers);
  if (handlers_.setup) {
    if (auto status = handlers_.setup(); !status) return std::unexpected(status.error());
  }
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return !tasks_.empty() || stop_code_.has_value(); });
      // A stop goes ahead of waiting tasks, which stay in the queue. The code is cleared so that a
      // later run() does not end at once.
      if (stop_code_) {
        const std::int32_t code = *stop_code_;
        stop_code_.reset();
        // The exit handler may post or emit, and both lock mutex_.
        lock.unlock();
        RunEvent exit{Exit{code}};
        if (handlers_.on_run_event) handlers_.on_run_event(exit);
        return code;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

void FakeWindowShell::post_to_main(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  wake_.notify_all();
}

bool FakeWindowShell::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void FakeWindowShell::emit(std::string event, std::string payload_json) {
  std::lock_guard lock(mutex_);
  emitted_.push_back({std::move(event), std::move(payload_json)});
}

void FakeWindowShell::deliver_exit_request(std::optional<std::int32_t> code) {
  RunEvent event{ExitRequested{code}};
  if (handlers_.on_run_event) handlers_.on_run_event(event);
  // Read after the handler has run, because the handler holds the exit back through this same
  // event. Without a code the loop ends with 0.
  if (std::get<ExitRequested>(event).held_back()) return;
  force_stop(code.value_or(0));
}

void FakeWindowShell::request_exit(std::int32_t code) {
  {
    std::lock_guard lock(mutex_);
    exit_requests_.push_back(code);
  }
  // The request is recorded at once but delivered as a task, so it may come from another thread,
  // and exit_requests() lists it even if the handler later holds it back.
  post_to_main([this, code] { deliver_exit_request(code); });
}

void FakeWindowShell::request_restart() {
  {
    std::lock_guard lock(mutex_);
    ++restart_requests_;
  }
  // Takes the same path as an exit, so a handler can hold a restart back too, but it is counted
  // apart from exit_requests_.
  post_to_main([this] { deliver_exit_request(kRestartExitCode); });
}

ProcessEnvironment FakeWindowShell::process_environment() const {
  return {"/usr/bin/ombrel-worker", {"--from-fake"}};
}

std::shared_ptr<Window> FakeWindowShell::find_window(std::string_view label) {
  expect_main_thread("find_window");
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

Result<std::vector<Monitor>> FakeWindowShell::monitors() const {
  expect_main_thread("monitors");
  if (fail_monitors_) return failure("monitors failed");
  return monitors_;
}

Result<std::shared_ptr<StatusIcon>> FakeWindowShell::create_tray(TraySpec spec) {
  expect_main_thread("create_tray");
  if (!tray_error_.empty()) return failure(tray_error_);
  auto tray = std::make_shared<FakeStatusIcon>(std::move(spec), *this);
  // The map shares ownership, so the tray can still be found after the caller drops its pointer; a
  // second tray with the same id takes the first one's place.
  trays_[std::string(tray->id())] = tray;
  return tray;
}

std::shared_ptr<StatusIcon> FakeWindowShell::find_tray(std::string_view id) {
  expect_main_thread("find_tray");
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second;
}

}  // namespace ombrel::platform::fakes
