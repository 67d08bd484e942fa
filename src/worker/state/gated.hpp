// What a function run at a work's gate (worker/state/paired_work.hpp) answered, when the gate let it run.
//
//   const Gated<bool> early = work.apply([](WorkerState& s) { return s.run.paused; });
//   if (!early.ran()) return;            // dropped at the gate: its pairing had ended
//   if (*early) ...                      // what it answered
//   early.value_or(false)                // the answer, or false when it did not run
//
// It has no test of truth of its own, so an answer that is itself a yes or a no (or an optional, or an
// expected) is never read as whether it ran.
#pragma once

#include <optional>
#include <utility>

namespace ombrel::worker {

template <typename R>
class [[nodiscard]] Gated {
 public:
  // Dropped at the gate.
  Gated() = default;
  explicit Gated(R answer) : answer_(std::move(answer)) {}

  bool ran() const { return answer_.has_value(); }

  // The answer; only when it ran.
  R& operator*() & { return *answer_; }
  const R& operator*() const& { return *answer_; }
  R* operator->() { return &*answer_; }
  const R* operator->() const { return &*answer_; }

  // The answer, or `dropped` when it did not run.
  template <typename U>
  R value_or(U&& dropped) const& {
    return answer_.value_or(std::forward<U>(dropped));
  }

 private:
  std::optional<R> answer_;
};

}  // namespace ombrel::worker
