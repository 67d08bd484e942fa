// What the job runner's operations run with: the application's two shared handles (the worker state and
// the sidecar pool, each behind its own lock), the state's clock and data directory, and the services a
// fill needs for its keychain read. The application builds one from App (app/runner_env.hpp); tests build
// one from a worker state on a manual clock and a fake engine pool.
//
// Lock order: the worker-state lock and the pool lock are never held together by these operations; each
// is taken for a short section, never across an engine command, a keychain read or a network call.
//
// A run (a fill, a submit, a relayed code or edit, a hand-off) belongs to the pairing it began under:
// for_run pins that pairing's backend client in the section where the run takes its work. Every call of
// the run goes with that client, and before anything of the run is sent, kept, shown or noticed, a
// section checks in_run_pairing, the same test as the gate of all other backend work
// (worker/state/paired_work.hpp); once the pairing has ended (an unpair, perhaps a new pairing since),
// the result is dropped with a log line (dropped_with_run, run_helpers.hpp).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>

#include "api/client.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/either_stop.hpp"
#include "core/runtime/guarded.hpp"
#include "portal/env.hpp"
#include "sidecar/pool.hpp"
#include "worker/state/paired_work.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

// The error of a run's step whose pairing ended during the run: nothing of it was sent, kept or shown.
inline constexpr std::string_view kUnpairedDuringRun = "this computer was unpaired during the run";

struct RunnerEnv {
  // Takes the clock and the data directory from the state, the one place they are set.
  RunnerEnv(std::shared_ptr<core::Guarded<WorkerState>> shared_state, sidecar::SharedPool shared_pool)
      : state(std::move(shared_state)), pool(std::move(shared_pool)) {
    const auto view = state->read();
    clock_ = view->clock;
    data_dir_ = view->data_dir;
  }

  std::shared_ptr<core::Guarded<WorkerState>> state;
  sidecar::SharedPool pool;
  // Where the fill's keychain read runs; none: on the calling thread.
  core::BlockingPool* blocking = nullptr;
  // Where the job-site passwords live; none: no saved account is ever found.
  std::optional<portal::PortalEnv> portal;
  // The calling task's stop: ends the fill's wait for a résumé transfer early.
  std::stop_token stop;
  // The pairing of the run this environment serves: the backend client as it was when the run began.
  // None outside a run: each call then takes the state's client as it is at that moment.
  std::optional<api::ApiClient> run_pairing;
  // A run's calls and their retries end with the task or with the run's pairing, whichever ends first.
  std::shared_ptr<const core::EitherStop> run_stop;

  // This environment for a run that begins in the section the caller holds, pinned to its pairing.
  RunnerEnv for_run(const WorkerState& locked) const {
    RunnerEnv run = *this;
    run.run_pairing = locked.api;
    run.run_stop = std::make_shared<const core::EitherStop>(stop, locked.api.pairing().ended());
    return run;
  }
  // Whether the run's pairing still holds (lock held); outside a run, whether this computer is paired.
  bool in_run_pairing(const WorkerState& locked) const {
    return run_pairing ? still_paired(locked, *run_pairing) : locked.api.device_token().has_value();
  }

  core::Guarded<WorkerState>& guarded() const { return *state; }
  // The state's; readable without its lock (neither changes).
  const core::Clock& clock() const { return *clock_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  // The run's backend client (outside a run, the state's) with this task's stop, and in a run also the
  // end of the run's pairing: a call under way or a retry's back-off ends at it.
  api::ApiClient client() const { return run_pairing ? with_stop(*run_pairing) : client(*state->read()); }
  // The same, taken in a section the caller holds: outside a run, with what it copies there, under the
  // same pairing.
  api::ApiClient client(const WorkerState& locked) const {
    return with_stop(run_pairing ? *run_pairing : locked.api);
  }

 private:
  api::ApiClient with_stop(api::ApiClient copy) const {
    copy.stop = run_stop ? run_stop->token() : stop;
    return copy;
  }

  const core::Clock* clock_;
  std::filesystem::path data_dir_;
};

}  // namespace ombrel::worker
