// Keeps the computer from falling asleep while the worker has work.
#pragma once

#include <memory>
#include <string_view>

#include "platform/result.hpp"

namespace ombrel::platform {

// A held assertion; destroying it releases it.
class PowerAssertion {
 public:
  virtual ~PowerAssertion() = default;
  // Releases it now; an error text when the release failed (it counts as released all the same).
  virtual Status release() = 0;
};

class PowerManager {
 public:
  virtual ~PowerManager() = default;
  // Any thread. Takes an assertion that keeps the system from idling into sleep, shown with the reason.
  virtual Result<std::unique_ptr<PowerAssertion>> prevent_idle_sleep(std::string_view reason) = 0;
};

}  // namespace ombrel::platform
