#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process_detail.hpp"
#include "platform/updater/install_layout.hpp"
#include "platform/window_shell.hpp"

namespace ombrel::platform {

const char* const kReplaceInstanceVariable = "OMBREL_REPLACE_INSTANCE";

void restart_now(const ProcessEnvironment& environment) {
  std::vector<std::string> args;
  // Through the install's "current" link, so that an installed update is what starts.
  args.push_back(restart_path(environment.executable).string());
  for (const auto& a : environment.arguments) args.push_back(a);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::setenv(kReplaceInstanceVariable, "1", 1);
  ::execv(args.front().c_str(), argv.data());
  // The executable could not be started again: end as a plain exit would.
  ::_exit(0);
}

}  // namespace ombrel::platform
