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
//   auto answer = api::heartbeat(work.client(), ...);    // the request the work was begun for
//   work.apply([&](WorkerState& s) { ... });             // only while the work's pairing holds
//   auto more = work.call([&](const api::ApiClient& c) { return api::confirm(c, ...); });  // a follow-up
//
//   client()         the backend client as the work began, with the work's stop, for the request the work
//                    was begun for. A call never takes the state's client, which may belong to the next
//                    pairing by then.
//   call(f)          the gate of every later request (the next step of a transfer, a confirmation, a
//                    follow-up): f(client) only while the work's pairing holds, with a client whose stop is
//                    raised when the pairing ends, so a request that has not gone out by then never does.
//                    Gives whether f ran, or, for an f that answers, a Gated answer
//                    (worker/state/gated.hpp).
//   apply(f)         the gate of every local effect: takes the worker-state lock and runs f only while the
//                    work's pairing holds, in the same section an unpair would need. The state is changed
//                    there, a file is placed there, and a keychain write is begun there (its wait comes after
//                    the section): an unpair then either comes first and the effect never happens, or comes
//                    after and finds it to undo. What an ended pairing's answer would have done is dropped,
//                    with a debug line. Gives as call(f) does: `if (!work.apply(f))` only ever means that f
//                    did not run. update(f) is the same for a section that may change nothing
//                    (Guarded::update).
//   read(f)          a look at the state that changes nothing, in any pairing.
//   settle(f)        the work's own bookkeeping that must end however the pairing went (the in-flight
//                    mark it was started with, a busy flag): never anything an answer brought.
//   holds(locked)    the gate's test, for a section the caller holds: the job runner's runs use it
//                    through RunnerEnv::in_run_pairing.
//
// A task that another starts (the queue puller's résumé, workshop and lockbox tasks) is handed the
// starter's work, taken in the section that started it, and keeps it with a stop of its own (with_stop).
// Work begun while unpaired belongs to no pairing: its calls go without a device token, and nothing
// passes its gate. Pairings are told apart by their api::Pairing, which every pairing and every unpair
// ends and replaces: a backend that handed the next pairing the same token changes nothing. The stop the
// pairing raises as it ends is the one the work's calls end on (worker/state/pairing_call.hpp).
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>
#include <type_traits>
#include <utility>

#include "api/client.hpp"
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
    api::ApiClient client = locked.api;
    client.stop = std::move(stop);
    return PairedWork(state, std::move(client), label);
  }
  // The same in a read section of its own.
  static PairedWork begin(core::Guarded<WorkerState>& state, std::string_view label,
                          std::stop_token stop = {}) {
    const auto view = state.read();
    return begin(state, *view, label, std::move(stop));
  }

  // The same work with another stop: a task started by another keeps the pairing and ends on its own stop.
  PairedWork with_stop(std::stop_token stop) const {
    PairedWork copy = *this;
    copy.client_.stop = std::move(stop);
    return copy;
  }

  const api::ApiClient& client() const { return client_; }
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

  // A request of the work after its first (see above): f(const api::ApiClient&) only while the work's
  // pairing holds. Gives whether f ran, or, for an f that answers, its Gated answer (dropped when it did not
  // run). Not with a section of the state held.
  template <typename F>
  auto call(F&& f) const {
    using Result = std::invoke_result_t<F&, const api::ApiClient&>;
    if constexpr (std::is_void_v<Result>) {
      return call_with([&](const api::ApiClient& client) { f(client); });
    } else {
      std::optional<Result> answer;
      call_with([&](const api::ApiClient& client) { answer.emplace(f(client)); });
      return answer ? Gated<Result>(std::move(*answer)) : Gated<Result>();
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
  PairedWork(core::Guarded<WorkerState>& state, api::ApiClient client, std::string_view label)
      : state_(&state), client_(std::move(client)), label_(label) {}

  // The debug line of an answer dropped at the gate; false.
  bool dropped() const;
  // call()'s gate: f with the call's client, unless the pairing has ended or the work was stopped.
  bool call_with(const std::function<void(const api::ApiClient&)>& f) const;

  core::Guarded<WorkerState>* state_;
  api::ApiClient client_;
  std::string_view label_;
};

}  // namespace ombrel::worker
