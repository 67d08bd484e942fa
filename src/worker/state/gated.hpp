// What a function run at a work's gate (worker/state/paired_work.hpp) answered, when the gate let it run.
//
//   const Gated<bool> early = work.apply([](WorkerState& s) { return s.run.paused; });
//   if (!early.ran()) return;            // dropped at the gate: its pairing had ended
//   if (*early) ...                      // what it answered
//   early.value_or(false)                // the answer, or false when it did not run
//   auto rows = *work.call(list);        // from a temporary, the answer itself, never a reference into it
//
// It has no test of truth of its own, so an answer that is itself a yes or a no (or an optional, or an
// expected) is never read as whether it ran. Reading the answer of a dropped one is a fault of the caller:
// the program ends there with a line that says so, rather than reading what is not there.
#pragma once

#include <optional>
#include <utility>

namespace ombrel::worker {

namespace detail {
// Logs the fault and ends the program.
[[noreturn]] void read_dropped_answer();
}  // namespace detail

template <typename R>
class [[nodiscard]] Gated {
 public:
  // Dropped at the gate.
  Gated() = default;
  explicit Gated(R answer) : answer_(std::move(answer)) {}

  bool ran() const { return answer_.has_value(); }

  // The answer; only when it ran.
  R& operator*() & { return answer(); }
  const R& operator*() const& { return answer(); }
  // A temporary's answer is moved out, so a reference taken to it never outlives it.
  R operator*() && { return std::move(answer()); }
  R operator*() const&& = delete;
  R* operator->() { return &answer(); }
  const R* operator->() const { return &answer(); }

  // The answer, or `dropped` when it did not run.
  template <typename U>
  R value_or(U&& dropped) const& {
    return answer_.value_or(std::forward<U>(dropped));
  }
  template <typename U>
  R value_or(U&& dropped) && {
    return std::move(answer_).value_or(std::forward<U>(dropped));
  }

 private:
  R& answer() {
    if (!answer_) detail::read_dropped_answer();
    return *answer_;
  }
  const R& answer() const {
    if (!answer_) detail::read_dropped_answer();
    return *answer_;
  }

  std::optional<R> answer_;
};

}  // namespace ombrel::worker
