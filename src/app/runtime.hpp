// The worker's shared runtime: one named thread per long-lived task, stopped through its stop token, and a
// pool of command threads for work that runs "as a task" (menu choices, the shutdown routine). Neither
// pool makes a job wait for another: a command never queues behind a slow one, and the shutdown never
// queues behind any.
//
//   auto handle = runtime.spawn("tray-refresh", [](std::stop_token stop) { ... });
//   runtime.spawn_detached([] { ... });      // on a command thread, never awaited
//   handle.cancel();                           // asks that one task to stop
//
// stop() (and the destructor) asks every task to stop and waits for them, so every task must honour its
// stop token in each of its waits.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/named_thread.hpp"

namespace ombrel::app {

// A spawned task, seen from outside: cancel it, ask whether it ended.
class TaskHandle {
 public:
  TaskHandle() = default;
  // Asks the task to stop; it has no effect once the task has ended.
  void cancel() const;
  bool finished() const;

 private:
  friend class Runtime;
  struct State {
    std::stop_source stop;
    std::atomic<bool> done{false};
  };
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class Runtime {
 public:
  // Each pool keeps up to `idle_kept` threads for later jobs.
  explicit Runtime(std::size_t idle_kept = 2);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // Starts the task on a thread of its own. After stop() nothing is started and the handle is finished.
  TaskHandle spawn(core::ThreadName name, std::move_only_function<void(std::stop_token)> body);

  // Runs the job on a command thread; false once the runtime is stopping.
  bool spawn_detached(std::move_only_function<void()> job);

  // The pool for work that blocks on the keychain or a prompt.
  core::BlockingPool& blocking() { return blocking_; }

  // Asks every task to stop and waits for them and for the command threads. Idempotent.
  void stop();

  // The names of the first tasks started (at most kNamesKept), in the order they were started.
  static constexpr std::size_t kNamesKept = 256;
  std::vector<std::string> task_names() const;

 private:
  struct Task {
    std::shared_ptr<TaskHandle::State> state;
    std::jthread thread;
  };
  void reap_finished_locked();

  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::vector<std::string> names_;
  std::list<Task> tasks_;
  core::BlockingPool commands_;
  core::BlockingPool blocking_;
};

}  // namespace ombrel::app
