// Ending or restarting the process at once, without clean-up: the shutdown watchdog's last resort.
// Tests replace it so that the test process survives.
#pragma once

#include "platform/window_shell.hpp"

namespace ombrel::app {

class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  // Ends the process with this status (the real one does not return).
  virtual void exit_now(int status) = 0;
  // Starts the executable anew with the same arguments and ends this process (the real one does not return).
  virtual void restart_now(const platform::ProcessEnvironment& environment) = 0;
};

// The process's own: _exit and a re-execution.
ProcessControl& real_process_control();

}  // namespace ombrel::app
