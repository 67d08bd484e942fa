#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/process_detail.hpp"
#include "platform/updater/install_layout.hpp"
#include "platform/window_shell.hpp"

namespace ombrel::platform {
namespace {

// Returns only when the program could not be started.
void start_instead(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> args{program.string()};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(args.front().c_str(), argv.data());
}

}  // namespace

const char* const kReplaceInstanceVariable = "OMBREL_REPLACE_INSTANCE";

void restart_now(const ProcessEnvironment& environment) {
  ::setenv(kReplaceInstanceVariable, "1", 1);
  // Through the install's "current" link, so that an installed update is what starts.
  const std::filesystem::path current = restart_path(environment.executable);
  start_instead(current, environment.arguments);
  // A version that can't start: the one running now starts again rather than none.
  if (current != environment.executable) start_instead(environment.executable, environment.arguments);
  const int error = errno;
  std::fprintf(stderr, "ombrel-worker: could not start %s again: %s\n", environment.executable.c_str(),
               std::strerror(error));
  ::_exit(EXIT_FAILURE);
}

}  // namespace ombrel::platform
