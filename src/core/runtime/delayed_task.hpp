// A closure that runs once after a delay, unless it is cancelled or replaced first.
//
//   std::optional<DelayedTask> pending;
//   pending.emplace(clock, 500ms, [=] { save_position(); });   // a newer move replaces the pending save
//
// The deadline is taken when the task is made. Destroying (or replacing) the handle cancels a task that
// has not started and waits for one that is already running, so the closure never outlives its handle.
// The clock must outlive the task.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "core/runtime/clock.hpp"
#include "core/runtime/named_thread.hpp"

namespace ombrel::core {

class DelayedTask {
 public:
  DelayedTask(const Clock& clock, Duration delay, std::move_only_function<void()> action,
              ThreadName name = "delayed-task");
  DelayedTask(DelayedTask&&) noexcept = default;
  DelayedTask& operator=(DelayedTask&& other) noexcept;
  DelayedTask(const DelayedTask&) = delete;
  DelayedTask& operator=(const DelayedTask&) = delete;
  ~DelayedTask();

  // True when the closure will not run (it had not started); false when it has run or is running.
  bool cancel();
  // Whether the closure is still waiting for its deadline.
  bool pending() const;
  // Waits until the closure has run or the task was cancelled.
  void wait();

 private:
  struct State;
  void finish();

  std::shared_ptr<State> state_;
  std::jthread thread_;
};

}  // namespace ombrel::core
