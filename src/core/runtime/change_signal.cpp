#include "core/runtime/change_signal.hpp"

#include <utility>

namespace ombrel::core {

// The changes a pass of repeat_on_changes makes itself, counted so that they don't wake it. One per
// thread at a time; it lives for the pass only.
class OwnChanges {
 public:
  explicit OwnChanges(const ChangeSignal& signal)
      : signal_(&signal), start_(signal.generation()), outer_(std::exchange(current_, this)) {}
  OwnChanges(const OwnChanges&) = delete;
  OwnChanges& operator=(const OwnChanges&) = delete;
  ~OwnChanges() { current_ = outer_; }

  // Counts a raise of `signal` on this thread, if a pass watching it runs here.
  static void count(const ChangeSignal& signal) {
    for (OwnChanges* scope = current_; scope != nullptr; scope = scope->outer_) {
      if (scope->signal_ == &signal) ++scope->own_;
    }
  }

  // The generation a change by someone else moves past.
  ChangeSignal::Generation seen() const { return start_ + own_; }

 private:
  static thread_local OwnChanges* current_;

  const ChangeSignal* signal_;
  ChangeSignal::Generation start_;
  ChangeSignal::Generation own_ = 0;
  OwnChanges* outer_;
};

thread_local OwnChanges* OwnChanges::current_ = nullptr;

void ChangeSignal::raise() {
  auto lock = monitor_.lock();
  ++generation_;
  OwnChanges::count(*this);
  // A wake-up signal never takes this lock, so notifying under it can't deadlock.
  std::erase_if(wakes_, [](const std::weak_ptr<WakeSignal>& listener) {
    const auto wake = listener.lock();
    if (wake) wake->notify();
    return !wake;
  });
  monitor_.notify_all();
}

void ChangeSignal::also_wake(std::weak_ptr<WakeSignal> wake) {
  auto lock = monitor_.lock();
  wakes_.push_back(std::move(wake));
}

ChangeSignal::Generation ChangeSignal::generation() const {
  auto lock = monitor_.lock();
  return generation_;
}

ChangeSignal::Wake ChangeSignal::wait_until(const Clock& clock, MonoTime deadline, Generation seen,
                                            const std::stop_token& stop) const {
  auto lock = monitor_.lock();
  if (monitor_.wait_until(lock, clock, deadline, stop, [&] { return generation_ > seen; }))
    return Wake::Changed;
  return stop.stop_requested() ? Wake::Stopped : Wake::DeadlinePassed;
}

void repeat_on_changes(const ChangeSignal& changes, const Clock& clock, const std::stop_token& stop,
                       Duration min_gap, const std::function<NextPass()>& pass) {
  while (!stop.stop_requested()) {
    ChangeSignal::Generation seen = 0;
    const NextPass next = [&] {
      const OwnChanges own(changes);
      const NextPass asked = pass();
      seen = own.seen();
      return asked;
    }();
    if (next.ends()) return;
    const MonoTime earliest = clock.deadline_after(min_gap);
    if (next.deadline() > earliest &&
        changes.wait_until(clock, next.deadline(), seen, stop) == ChangeSignal::Wake::Stopped) {
      return;
    }
    if (min_gap > Duration::zero() && !clock.sleep_until(earliest, stop)) return;
  }
}

}  // namespace ombrel::core
