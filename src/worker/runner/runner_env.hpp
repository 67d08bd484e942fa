// What the job runner's operations run with: the application's two shared handles (the worker state and
// the sidecar pool, each behind its own lock), the state's clock and data directory, and the services a
// fill needs for its keychain read. The application builds one from App (app/runner_env.hpp); tests build
// one from a worker state on a manual clock and a fake engine pool.
//
// Lock order: the worker-state lock and the pool lock are never held together by these operations; each
// is taken for a short section, never across an engine command, a keychain read or a network call.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/guarded.hpp"
#include "portal/env.hpp"
#include "sidecar/pool.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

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

  core::Guarded<WorkerState>& guarded() const { return *state; }
  // The state's; readable without its lock (neither changes).
  const core::Clock& clock() const { return *clock_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  // The state's backend client with this task's stop: a call under way or a retry's back-off ends at it.
  api::ApiClient client() const { return client(*state->read()); }
  // The same, taken in a section the caller holds: with what it copies there, under the same pairing.
  api::ApiClient client(const WorkerState& locked) const {
    api::ApiClient copy = locked.api;
    copy.stop = stop;
    return copy;
  }

 private:
  const core::Clock* clock_;
  std::filesystem::path data_dir_;
};

}  // namespace ombrel::worker
