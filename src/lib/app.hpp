// App: the one value the window shell manages for the whole process. Every command and task reaches the
// rest of the system through it and clones the handles it needs. Its handles are never replaced; only
// what lies behind their locks changes (and `panel_height`).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "awake/keep_awake.hpp"
#include "core/runtime/guarded.hpp"
#include "lib/app_stand_ins.hpp"
#include "lib/runtime.hpp"
#include "sidecar/pool.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::lib {

// A value behind a plain lock, held only for short sections that never wait.
template <typename T>
class PlainLocked {
 public:
  template <typename... Args>
  explicit PlainLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}
  PlainLocked(const PlainLocked&) = delete;
  PlainLocked& operator=(const PlainLocked&) = delete;

  // Runs `f` with the value under the lock.
  template <typename F>
  decltype(auto) with(F&& f) {
    const std::scoped_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  std::mutex mutex_;
  T value_;
};

inline constexpr std::uint32_t kInitialPanelHeight = 640;

struct App {
  std::shared_ptr<core::Guarded<worker::WorkerState>> worker_state;
  sidecar::SharedPool sidecar_pool;
  std::shared_ptr<PlainLocked<awake::KeepAwake>> keep_awake_guard;
  // The debounced panel-position save: the last one started (a newer move cancels it).
  std::shared_ptr<PlainLocked<std::optional<TaskHandle>>> pending_save;
  // The update the self-updater found, waiting for installation.
  std::shared_ptr<core::Guarded<std::optional<PendingUpdateStandIn>>> pending_update;
  // Logical pixels; loaded and stored with relaxed ordering.
  std::atomic<std::uint32_t> panel_height{kInitialPanelHeight};
};

}  // namespace ombrel::lib
