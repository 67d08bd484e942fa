// Waking a task when the state it acts on changes, instead of on a timer to look whether it did.
//
//   ChangeSignal         a generation counter: raise() moves it on and wakes every wait for a change
//   NextPass             what a pass of a task asks for next: soon, on a change (or by a deadline), or end
//   repeat_on_changes    runs a task's passes: the next one on a change made by someone else, at the
//                        deadline the pass asked for, or after the gap for soon(); until it ends or stops
//
// Every core::Guarded carries a signal (`changes()`) raised when any write section ends, and gives each
// waiting task a watch of its own (`watch(projection)`): a small value the task computes from the state
// (a flag, a count, the next due time), taken again under the lock whenever a write section ends. Only
// the watches whose value moved are raised, so a write wakes just the tasks that act on what it changed,
// and still no writer has to remember to wake anyone. A task that acts on the worker state:
//
//   const auto watch = state.watch([](const WorkerState& s) {
//     return std::pair(s.run.shutting_down, s.jobs.queue.size());   // what the passes act on
//   });
//   core::repeat_on_changes(watch.changes(), clock, stop, kPeriod, [&] {
//     {
//       const auto view = state.read();                    // look without marking a change
//       if (view->run.shutting_down) return core::NextPass::end();
//       if (!has_work(*view)) return core::NextPass::on_change_or(next_due(*view));
//     }
//     act(state);                                          // write sections as needed, never across a wait
//     return core::NextPass::soon();                       // more may be left: look again after the gap
//   });
//
// Rules for the tasks that wait:
// - The projection holds everything whose change can give the task something to do while it waits: a
//   field it does not project can change without waking it. It runs under the lock at the end of every
//   write to the state, so it reads a few fields and allocates nothing; it never locks the state.
// - No change is lost: the generation is read before the pass looks at the state, and the projection is
//   compared with its value at the end of the write before, so a write that moves it while the pass runs
//   brings the next pass at once (after the gap).
// - The task's own writes during a pass do not wake it: when they leave more to do, return soon().
// - Look with read(). A read section compares nothing and wakes nobody.
// - Work that falls due with time (an expiry, a pace, a retry) is the pass's deadline, computed from the
//   state: NextPass::on_change_or(earliest due time).
// - `min_gap` keeps passes that far apart (from the end of one to the start of the next): it bounds a
//   burst of changes, and two tasks that write on every pass then wake each other no faster than that.
//   A task that used to poll with a period passes that period: it still acts within it.
// - What a task waits for that is not a write to the state (the panel shown, an engine slot freed
//   outside the lock) is marked explicitly, `state.mark_changed()`, and wakes every watch.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "core/runtime/clock.hpp"
#include "core/runtime/monitor.hpp"
#include "core/runtime/wake_signal.hpp"

namespace ombrel::core {

class ChangeSignal {
 public:
  using Generation = std::uint64_t;

  enum class Wake : std::uint8_t { Changed, DeadlinePassed, Stopped };

  ChangeSignal() = default;
  ChangeSignal(const ChangeSignal&) = delete;
  ChangeSignal& operator=(const ChangeSignal&) = delete;

  // Marks a change: moves the generation on and wakes every wait.
  void raise();

  Generation generation() const;

  // Waits until the generation has moved past `seen`, `deadline` passes on `clock` (kNoDeadline: never),
  // or a stop is requested. A change already made since `seen` returns at once.
  Wake wait_until(const Clock& clock, MonoTime deadline, Generation seen,
                  const std::stop_token& stop = {}) const;

  // From now on every raise also notifies `wake`, while it lives: a task that sleeps on its own wake-up
  // signal hears this one too, and tells the two apart by the generation.
  void also_wake(std::weak_ptr<WakeSignal> wake);

 private:
  Monitor monitor_;
  Generation generation_ = 0;
  std::vector<std::weak_ptr<WakeSignal>> wakes_;
};

// What a pass asks for next.
class NextPass {
 public:
  // Again as soon as the gap allows, whether anything changed or not.
  static NextPass soon() { return NextPass(MonoTime::min(), false); }
  // At the next change, however long that takes.
  static NextPass on_change() { return NextPass(kNoDeadline, false); }
  // At the next change, or by `deadline` at the latest.
  static NextPass on_change_or(MonoTime deadline) { return NextPass(deadline, false); }
  // The task is done.
  static NextPass end() { return NextPass(kNoDeadline, true); }

  MonoTime deadline() const { return deadline_; }
  bool ends() const { return ends_; }

 private:
  NextPass(MonoTime deadline, bool ends) : deadline_(deadline), ends_(ends) {}
  MonoTime deadline_;
  bool ends_;
};

// Runs `pass` now and then as it asks, until it returns end() or `stop` is requested. The passes run on
// the calling thread, at least `min_gap` apart.
void repeat_on_changes(const ChangeSignal& changes, const Clock& clock, const std::stop_token& stop,
                       Duration min_gap, const std::function<NextPass()>& pass);

}  // namespace ombrel::core
