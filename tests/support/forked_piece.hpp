// Running a piece of a test in a forked child that first changes what the system allows it (a user
// namespace, a resource limit, ...). The child reports back as text over a pipe.
//
//   auto outcome = testing::run_forked_piece([] { return ::unshare(CLONE_NEWUSER) == 0; }, piece);
//   // nothing: the child could not be set up (skip); "": passed; any other text: what went wrong
//
// The child shares nothing with the test after the fork: return results as text. A forked child keeps
// only the calling thread.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

namespace ombrel::testing {

inline std::optional<std::string> run_forked_piece(const std::function<bool()>& set_up_child,
                                                   const std::function<std::string()>& piece) {
  constexpr char kSkip = '\x01';
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::string("pipe failed");
  const pid_t child = ::fork();
  if (child < 0) return std::string("fork failed");
  if (child == 0) {
    ::close(pipe_fds[0]);
    const std::string result = set_up_child() ? piece() : std::string(1, kSkip);
    (void)!::write(pipe_fds[1], result.data(), result.size());
    // No exit handlers: the test program's own (gtest, sanitizers) belong to the parent.
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string result;
  char buffer[4096];
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0) break;
    result.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::string("the child ended abnormally");
  if (result.size() == 1 && result[0] == kSkip) return std::nullopt;
  return result;
}

}  // namespace ombrel::testing
