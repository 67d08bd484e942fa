// Work done for one pairing, and the one gate every effect of it passes.
//
// Whatever the worker asks the backend, it asks for the pairing this computer is in at that moment. An
// unpair, perhaps followed by a pairing with another account, can come while the answer is on its way;
// nothing of that answer may then reach the pairing that follows: it is not applied, kept, shown,
// noticed, written to a file or to the keychain, and the work sends nothing more. So every task and panel
// command that calls the backend begins a PairedWork in the section where it copies its backend client,
// and from then on makes every effect through it, each at the moment it happens:
//
//   const PairedWork work = PairedWork::begin(state, "worker-heartbeat", stop);
//   if (!work.paired()) return;                          // nothing to ask while unpaired
//   auto answer = work.call([&](const api::ApiClient& c) { return api::heartbeat(c, ...); });
//   if (!answer.ran()) return;                           // its pairing ended, or the task was stopped
//   work.apply([&](WorkerState& s) { ... });             // only while the work's pairing holds
//
//   client()         the backend client as the work began. Its stop is raised when the task is asked to
//                    stop or when the work's pairing ends, whichever comes first, from the work's first
//                    request to its last: a request under way, a retry's back-off and a wait of the task
//                    end there, and the next never goes out. A call never takes the state's client, which
//                    may belong to the next pairing by then. Work begun unpaired ends only with its task.
//   call(f)          the gate of every request: f(client) unless the work's stop was raised before it, and
//                    what it answered only when the stop was not raised while it ran either. Gives whether
//                    its answer stands, or, for an f that answers, a Gated answer (worker/state/gated.hpp):
//                    `if (!answer.ran()) return;` means one thing, the work is over. Work begun unpaired
//                    is served too: its client has no device token, so the calls themselves send nothing.
//   apply(f)         the gate of every local effect: takes the worker-state lock and runs f only while the
//                    work's pairing holds, in the same section an unpair would need. The state is changed
//                    there, a file is placed there, and a keychain write is begun there (its wait comes after
//                    the section): an unpair then either comes first and the effect never happens, or comes
//                    after and finds it to undo. What an ended pairing's answer would have done is dropped,
//                    with a debug line. Gives whether f ran, or its Gated answer: `if (!work.apply(f))`
//                    only ever means that f did not run. update(f) is the same for a section that may change
//                    nothing (Guarded::update).
//   read(f)          a look at the state that changes nothing, in any pairing.
//   settle(f)        the work's own bookkeeping that must end however the pairing went (the in-flight
//                    mark it was started with, a busy flag): never anything an answer brought.
//   holds(locked)    the gate's test, for a section the caller holds: the job runner's runs use it
//                    through RunnerEnv::in_run_pairing.
//
// A task that another starts (the queue puller's résumé, workshop and lockbox tasks) is handed the
// starter's work, taken in the section that started it, and keeps it with a stop of its own (with_stop).
// Work begun while unpaired belongs to no pairing: its calls go without a device token, and none of its
// effects passes the gate. Pairings are told apart by their api::Pairing, which every pairing and every
// unpair ends and replaces: a backend that handed the next pairing the same token changes nothing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <type_traits>
#include <utility>

#include "api/client.hpp"
#include "core/runtime/either_stop.hpp"
#include "core/runtime/guarded.hpp"
#include "worker/state/gated.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

// Whether this computer is still in the pairing `asked_with` (a backend client copy) was copied under
// (lock held). A copy without a device token belongs to no pairing.
inline bool still_paired(const WorkerState& state, const api::ApiClient& asked_with) {
  return asked_with.device_token() && state.api.device_token() && state.api.pairing() == asked_with.pairing();
}

class PairedWork {
 public:
  // The work of the pairing that `locked`, a section of `state` the caller holds, is in. `label` names
  // the work in log lines; it must outlive the work (a literal).
  static PairedWork begin(core::Guarded<WorkerState>& state, const WorkerState& locked,
                          std::string_view label, std::stop_token stop = {}) {
    return PairedWork(state, locked.api, label, std::move(stop));
  }
  // The same in a read section of its own.
  static PairedWork begin(core::Guarded<WorkerState>& state, std::string_view label,
                          std::stop_token stop = {}) {
    const auto view = state.read();
    return begin(state, *view, label, std::move(stop));
  }

  // The same work with another stop: a task started by another keeps the pairing and ends on its own stop.
  PairedWork with_stop(std::stop_token stop) const {
    return PairedWork(*state_, client_, label_, std::move(stop));
  }

  const api::ApiClient& client() const { return client_; }
  // The pairing the work belongs to (an ended one when it began unpaired).
  const api::Pairing& pairing() const { return client_.pairing(); }
  std::string_view label() const { return label_; }
  // Whether the work began in a pairing.
  bool paired() const { return client_.device_token().has_value(); }

  // Whether the work's pairing still holds (lock held).
  bool holds(const WorkerState& locked) const { return still_paired(locked, client_); }
  // The same in a read section of its own.
  bool holds() const { return holds(*state_->read()); }

  // The gate. f(WorkerState&) in one write section, only while the work's pairing holds: gives whether it
  // ran, or, for an f that answers, its Gated answer (dropped when it did not run).
  template <typename F>
  auto apply(F&& f) const {
    using Result = std::invoke_result_t<F&, WorkerState&>;
    auto guard = state_->lock();
    if constexpr (std::is_void_v<Result>) {
      if (!holds(*guard)) return dropped();
      f(*guard);
      return true;
    } else {
      if (!holds(*guard)) {
        dropped();
        return Gated<Result>();
      }
      return Gated<Result>(f(*guard));
    }
  }

  // The gate for a section that may find it has nothing to write: f returns whether it changed the
  // state, and only then are the tasks that wait on it woken. Gives whether f ran.
  template <typename F>
  bool update(F&& f) const {
    bool ran = false;
    state_->update([&](WorkerState& s) {
      if (!holds(s)) return false;
      ran = true;
      return f(s);
    });
    if (!ran) dropped();
    return ran;
  }

  // A request of the work (see above): f(const api::ApiClient&) unless the work's stop is raised. Gives
  // whether its answer stands, or, for an f that answers, its Gated answer (dropped when f did not run or
  // the stop was raised while it ran). Not with a section of the state held.
  template <typename F>
  auto call(F&& f) const {
    using Result = std::invoke_result_t<F&, const api::ApiClient&>;
    if constexpr (std::is_void_v<Result>) {
      return call_with([&](const api::ApiClient& client) { f(client); });
    } else {
      std::optional<Result> answer;
      const bool stands = call_with([&](const api::ApiClient& client) { answer.emplace(f(client)); });
      return stands ? Gated<Result>(std::move(*answer)) : Gated<Result>();
    }
  }

  template <typename F>
  auto read(F&& f) const {
    const auto view = state_->read();
    return f(*view);
  }

  template <typename F>
  auto settle(F&& f) const {
    return state_->with(std::forward<F>(f));
  }

  // The state itself, for the one routine that takes its own sections after the gate let an answer end
  // the pairing: the ending of the unpair that answer caused. Never for applying an answer.
  core::Guarded<WorkerState>& unpair_state() const { return *state_; }

 private:
  // `client` with a stop raised by `task_stop` and, when it has a pairing, by that pairing's end.
  PairedWork(core::Guarded<WorkerState>& state, api::ApiClient client, std::string_view label,
             std::stop_token task_stop);

  // The debug line of an answer dropped at the gate; false.
  bool dropped() const;
  // call()'s gate: f with the work's client unless its stop is raised; whether nothing raised it meanwhile.
  bool call_with(const std::function<void(const api::ApiClient&)>& f) const;

  core::Guarded<WorkerState>* state_;
  // Shared by the copies of the work: the client's stop is its token. None for work begun unpaired, whose
  // pairing has ended already and whose client keeps the task's stop.
  std::shared_ptr<const core::EitherStop> stop_;
  api::ApiClient client_;
  std::string_view label_;
};

}  // namespace ombrel::worker
