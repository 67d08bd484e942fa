/*
 * Ends or re-executes the process at once, flushing the log first because _exit runs no
 * destructors or atexit handlers that could still write buffered lines.
 */
#include "app/process_control.hpp"

#include <unistd.h>

#include "core/log/log.hpp"

namespace ombrel::app {
namespace {

class RealProcessControl final : public ProcessControl {
 public:
  void exit_now(int status) override {
    log::flush();
    ::_exit(status);
  }
  void restart_now(const platform::ProcessEnvironment& environment) override {
    log::flush();
    platform::restart_now(environment);
  }
};

}  // namespace

ProcessControl& real_process_control() {
  static RealProcessControl control;
  return control;
}

}  // namespace ombrel::app
