/*
 * Gives each task a thread that sleeps until the deadline and then runs the closure. The phase,
 * guarded by one monitor, settles the race between starting and cancelling: whichever moves it out
 * of Waiting first wins. Handle and thread share ownership of that state, so the thread can still
 * record Done after the handle has let go.
 */
#include "core/runtime/delayed_task.hpp"

#include <utility>

#include "core/runtime/monitor.hpp"

namespace ombrel::core {

struct DelayedTask::State {
  enum class Phase { Waiting, Running, Done, Cancelled };
  Monitor monitor;
  Phase phase = Phase::Waiting;
};

DelayedTask::DelayedTask(const Clock& clock, Duration delay, std::move_only_function<void()> action,
                         ThreadName name)
    : state_(std::make_shared<State>()) {
  const MonoTime deadline = clock.deadline_after(delay);
  thread_ = spawn_thread(
      name, [&clock, deadline, state = state_, action = std::move(action)](std::stop_token stop) mutable {
        {
          auto lock = state->monitor.lock();
          // Sleeps on the task's own monitor so that cancel() ends the wait at once.
          state->monitor.wait_until(lock, clock, deadline, stop,
                                    [&] { return state->phase != State::Phase::Waiting; });
          if (state->phase != State::Phase::Waiting || stop.stop_requested()) return;
          state->phase = State::Phase::Running;
        }
        // Runs without the lock, so the closure itself may call cancel() or pending().
        action();
        {
          auto lock = state->monitor.lock();
          state->phase = State::Phase::Done;
          state->monitor.notify_all();
        }
      });
}

DelayedTask& DelayedTask::operator=(DelayedTask&& other) noexcept {
  if (this != &other) {
    finish();
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

DelayedTask::~DelayedTask() { finish(); }

void DelayedTask::finish() {
  // A moved-from handle has no state and nothing to end.
  if (!state_) return;
  // Must come before the join, which would otherwise last until the deadline.
  cancel();
  if (thread_.joinable()) {
    // The closure may drop its own handle; its thread cannot join itself and simply ends.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  state_.reset();
}

bool DelayedTask::cancel() {
  bool cancelled = false;
  {
    auto lock = state_->monitor.lock();
    if (state_->phase == State::Phase::Waiting) {
      state_->phase = State::Phase::Cancelled;
      cancelled = true;
    }
    // Wakes both the sleeping thread and anyone in wait(). A second cancel() finds Cancelled and
    // returns false.
    state_->monitor.notify_all();
  }
  return cancelled;
}

bool DelayedTask::pending() const {
  auto lock = state_->monitor.lock();
  return state_->phase == State::Phase::Waiting;
}

// Must not be called from the closure: Done is set after it returns.
void DelayedTask::wait() {
  auto lock = state_->monitor.lock();
  state_->monitor.wait(lock, std::stop_token{}, [&] {
    return state_->phase == State::Phase::Done || state_->phase == State::Phase::Cancelled;
  });
}

}  // namespace ombrel::core
