// Running a piece of a test where file permissions bind. Tests may run as root, for whom a file with
// mode 000 is as readable as any other; the piece then runs in a child process inside a new user
// namespace, where the test's own files (owned by a user the namespace does not map) obey their
// permission bits. Without root the child runs the piece as it is.
//
//   auto outcome = testing::run_bound_by_permissions([&] {
//     ::chmod(file.c_str(), 0);
//     save(...);                       // runs in the child
//     return std::string();            // empty: passed; any other text: what went wrong
//   });
//   if (!outcome) GTEST_SKIP() << "no user namespaces here";
//   EXPECT_EQ(*outcome, "");
//
// The child shares nothing with the test but the files: check results on disk, or return them as text.
// Folders the child must write into need mode 0777.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

namespace ombrel::testing {

inline std::optional<std::string> run_bound_by_permissions(const std::function<std::string()>& piece) {
  constexpr char kSkip = '\x01';
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::string("pipe failed");
  const pid_t child = ::fork();
  if (child < 0) return std::string("fork failed");
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string result;
    if (::geteuid() == 0 && ::unshare(CLONE_NEWUSER) != 0) {
      result = std::string(1, kSkip);
    } else {
      result = piece();
    }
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
