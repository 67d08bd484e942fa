// One entry of the worker's local pick queue.
#pragma once

#include "core/runtime/clock.hpp"
#include "records/pick.hpp"

namespace ombrel::worker {

struct QueuedPick {
  records::PullPick pick;
  // When the puller appended it, on the monotonic clock.
  core::MonoTime pulled_at{};
  // Set once the backend has acknowledged the pick.
  bool acked = false;
};

}  // namespace ombrel::worker
