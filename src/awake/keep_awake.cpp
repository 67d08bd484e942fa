/*
 * Holds one power assertion in step with two flags: callers set them, then apply() takes or
 * releases, and destruction releases what is left.
 */
#include "awake/keep_awake.hpp"

#include "core/log/log.hpp"

namespace ombrel::awake {
namespace {

constexpr std::string_view kImplTarget = "ombrel_worker_lib::awake::imp";

void release(KeepAwake& guard) {
  // Emptied before the release, so a failed release still leaves the guard free to take a new
  // assertion.
  auto assertion = std::move(guard.held);
  if (auto status = assertion->release(); !status) {
    log::warn(kImplTarget, "power assertion release returned {}", status.error());
  }
}

}  // namespace

KeepAwake::~KeepAwake() {
  if (held) release(*this);
}

void apply(KeepAwake& guard) {
  if (guard.wanted && guard.busy) {
    if (guard.held) return;
    if (auto taken = guard.power->prevent_idle_sleep(kAssertionReason)) {
      guard.held = std::move(*taken);
    } else {
      log::warn(kImplTarget, "could not take a power assertion ({})", taken.error());
    }
    // Logs false after a failed take.
    log::info(log::target::kAwake, "keep-awake on: {}", guard.held != nullptr);
    return;
  }
  if (guard.held) {
    release(guard);
    log::info(log::target::kAwake, "keep-awake off");
  }
}

}  // namespace ombrel::awake
