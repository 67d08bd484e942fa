// The keep-awake guard: the system is kept from idling into sleep exactly while the person wants it and
// the worker has work.
#pragma once

#include <memory>
#include <string_view>

#include "platform/power.hpp"

namespace ombrel::awake {

// Shown by the system in its list of sleep inhibitors.
inline constexpr std::string_view kAssertionReason = "Ombrel worker is applying to jobs";

// One per process, behind the lock `keep_awake_guard` of App. Callers set the flags and then call
// apply() under the same lock. Destroying it releases a held assertion.
struct KeepAwake {
  explicit KeepAwake(platform::PowerManager& power_manager) : power(&power_manager) {}
  KeepAwake(KeepAwake&&) = default;
  KeepAwake& operator=(KeepAwake&&) = default;
  ~KeepAwake();

  platform::PowerManager* power;
  // The person's keep_awake setting.
  bool wanted = false;
  // Whether the worker has work.
  bool busy = false;
  // The assertion while one is held.
  std::unique_ptr<platform::PowerAssertion> held;
};

// Takes the assertion when wanted and busy are both set and none is held; releases a held one when either
// is clear. Failures are only logged; a failed take is retried with the next call that wants one.
void apply(KeepAwake& guard);

}  // namespace ombrel::awake
