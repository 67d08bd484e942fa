#include "app/first_view.hpp"

namespace ombrel::app {

FirstViewGate::Request FirstViewGate::request_show() {
  std::lock_guard lock(mutex_);
  if (drawn_) return {Show::Now, wait_number_};
  if (waiting_) return {Show::AlreadyWaiting, wait_number_};
  waiting_ = true;
  return {Show::WaitFromNow, ++wait_number_};
}

void FirstViewGate::keep_deadline(std::uint64_t number, TaskHandle deadline) {
  std::lock_guard lock(mutex_);
  if (waiting_ && number == wait_number_) {
    deadline_ = std::move(deadline);
    return;
  }
  // The wait ended before its deadline task was handed over.
  deadline.cancel();
}

bool FirstViewGate::page_drawn() {
  std::lock_guard lock(mutex_);
  drawn_ = true;
  return end_wait();
}

bool FirstViewGate::deadline_passed(std::uint64_t number) {
  std::lock_guard lock(mutex_);
  // A deadline of a wait that ended (and was followed by another) is stale.
  if (number != wait_number_) return false;
  return end_wait();
}

void FirstViewGate::call_off() {
  std::lock_guard lock(mutex_);
  end_wait();
}

bool FirstViewGate::has_drawn() const {
  std::lock_guard lock(mutex_);
  return drawn_;
}

bool FirstViewGate::end_wait() {
  const bool was_waiting = waiting_;
  waiting_ = false;
  if (deadline_) {
    deadline_->cancel();
    deadline_.reset();
  }
  return was_waiting;
}

}  // namespace ombrel::app
