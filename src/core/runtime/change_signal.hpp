// Waking a task when the state it watches changes, instead of on a timer to look whether it did.
//
//   ChangeSignal         a generation counter: raise() moves it on and wakes every wait for a change
//   NextPass             what a pass of a task asks for next: soon, on a change (or by a deadline), or end
//   repeat_on_changes    runs a task's passes: the next one on a change made by someone else, at the
//                        deadline the pass asked for, or after the gap for soon(); until it ends or stops
//
// Every core::Guarded carries one (`changes()`), raised when a write section ends (lock(), try_lock...);
// a read section (read(), try_read...) raises nothing. So every write to the worker state wakes the tasks
// that wait on it, and no writer has to remember to. A task that acts on the worker state:
//
//   core::repeat_on_changes(state.changes(), clock, stop, kPeriod, [&] {
//     {
//       const auto view = state.read();                    // look without marking a change
//       if (view->shutting_down) return core::NextPass::end();
//       if (!has_work(*view)) return core::NextPass::on_change_or(next_due(*view));
//     }
//     act(state);                                          // write sections as needed, never across a wait
//     return core::NextPass::soon();                       // more may be left: look again after the gap
//   });
//
// Rules for the tasks that wait:
// - No change is lost: the generation is read before the pass looks at the state, so a write that lands
//   while the pass runs brings the next pass at once (after the gap).
// - The task's own writes during a pass do not wake it: when they leave more to do, return soon().
// - Look with read(). A write section marks a change even when it changed nothing and wakes every other
//   waiting task; a pass that finds nothing to do takes none.
// - Work that falls due with time (an expiry, a pace, a retry) is the pass's deadline, computed from the
//   state: NextPass::on_change_or(earliest due time).
// - `min_gap` keeps passes that far apart (from the end of one to the start of the next): it bounds a
//   burst of changes, and two tasks that write on every pass then wake each other no faster than that.
//   A task that used to poll with a period passes that period: it still acts within it.
// - What a task waits for that is not a write to the state (the panel shown, an engine slot freed
//   outside the lock) is raised explicitly: `state.changes().raise()`.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>

#include "core/runtime/clock.hpp"
#include "core/runtime/monitor.hpp"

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

 private:
  Monitor monitor_;
  Generation generation_ = 0;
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
