// Keep-awake through systemd-logind: an "idle" inhibitor lock in "block" mode on the system bus, held as a
// file descriptor and released by closing it.
#pragma once

#include <chrono>

#include "platform/power.hpp"

namespace ombrel::platform {

class LogindPowerManager final : public PowerManager {
 public:
  explicit LogindPowerManager(std::chrono::milliseconds call_timeout = std::chrono::seconds(5))
      : call_timeout_(call_timeout) {}
  Result<std::unique_ptr<PowerAssertion>> prevent_idle_sleep(std::string_view reason) override;

 private:
  std::chrono::milliseconds call_timeout_;
};

}  // namespace ombrel::platform
