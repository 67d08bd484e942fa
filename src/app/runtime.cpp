#include "app/runtime.hpp"

#include <utility>
#include <vector>

namespace ombrel::app {

void TaskHandle::cancel() const {
  if (state_) state_->stop.request_stop();
}

bool TaskHandle::finished() const { return !state_ || state_->done.load(); }

Runtime::Runtime(std::size_t idle_kept) : commands_(idle_kept, "command"), blocking_(idle_kept, "blocking") {}

Runtime::~Runtime() { stop(); }

TaskHandle Runtime::spawn(core::ThreadName name, std::move_only_function<void(std::stop_token)> body) {
  auto state = std::make_shared<TaskHandle::State>();
  std::lock_guard lock(mutex_);
  if (stopping_) {
    state->done = true;
    return TaskHandle(state);
  }
  reap_finished_locked();
  // Short-lived tasks (a save after each panel move) would grow the list for ever.
  if (names_.size() < kNamesKept) names_.emplace_back(name.view());
  // The task's own stop source, so one task can be cancelled alone; the thread's stop (at runtime stop)
  // is forwarded to it.
  std::jthread thread =
      core::spawn_thread(name, [state, body = std::move(body)](std::stop_token thread_stop) mutable {
        std::stop_callback forward(thread_stop, [state] { state->stop.request_stop(); });
        body(state->stop.get_token());
        state->done = true;
      });
  tasks_.push_back({state, std::move(thread)});
  return TaskHandle(std::move(state));
}

bool Runtime::spawn_detached(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
  }
  return commands_.submit(std::move(job));
}

void Runtime::stop() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) task.thread.request_stop();
  for (auto& task : tasks) {
    // A task that stops the runtime itself can't wait for its own thread.
    if (task.thread.get_id() == std::this_thread::get_id()) task.thread.detach();
  }
  tasks.clear();
  commands_.shutdown();
  blocking_.shutdown();
}

std::vector<std::string> Runtime::task_names() const {
  std::lock_guard lock(mutex_);
  return names_;
}

void Runtime::reap_finished_locked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->state->done.load()) {
      it = tasks_.erase(it);  // the thread has ended its body; joining is immediate
    } else {
      ++it;
    }
  }
}

}  // namespace ombrel::app
