#include "app/first_view.hpp"

namespace ombrel::app {

FirstViewGate::Request FirstViewGate::request_show() {
  std::lock_guard lock(mutex_);
  if (drawn_) return {Show::Now, wait_number_};
  if (waiting_) return {Show::AlreadyWaiting, wait_number_};
  waiting_ = true;
  return {Show::WaitFromNow, ++wait_number_};
}

void FirstViewGate::keep_watch(std::uint64_t number, TaskHandle watch) {
  std::lock_guard lock(mutex_);
  if (waiting_ && number == wait_number_) {
    watch_ = std::move(watch);
    return;
  }
  // The wait ended before its watch was handed over.
  watch.cancel();
}

bool FirstViewGate::page_drawn() {
  std::lock_guard lock(mutex_);
  drawn_ = true;
  return end_wait();
}

bool FirstViewGate::page_lost(std::uint64_t number) {
  std::lock_guard lock(mutex_);
  // The watch of a wait that ended (and was followed by another) is stale.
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
  if (watch_) {
    watch_->cancel();
    watch_.reset();
  }
  return was_waiting;
}

}  // namespace ombrel::app
