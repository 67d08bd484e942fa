// The one-permit wake-up signal: notify() leaves one permit (a permit given while nobody waits is kept,
// several collapse into one); a wait takes it.
//
//   signal.notify();
//   signal.wait_for(clock, 2s, stop);   // true: woken (permit taken); false: the time ran out or stopped
#pragma once

#include <stop_token>

#include "core/runtime/clock.hpp"
#include "core/runtime/monitor.hpp"

namespace ombrel::core {

class WakeSignal {
 public:
  WakeSignal() = default;
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  void notify();

  // Takes the permit when there is one, without waiting.
  bool try_take();
  // Each wait is true when it took the permit, false when the deadline passed or a stop was requested.
  bool wait(const std::stop_token& stop = {});
  bool wait_until(const Clock& clock, MonoTime deadline, const std::stop_token& stop = {});
  bool wait_for(const Clock& clock, Duration timeout, const std::stop_token& stop = {});

 private:
  Monitor monitor_;
  bool permit_ = false;
};

}  // namespace ombrel::core
