// Running a piece of a test where no new thread can start, to see how code copes when the system refuses
// one. The piece runs in a child process whose user may start no further processes or threads (a limit
// of zero; a root test first becomes the unprivileged user "nobody", for whom the limit binds).
//
//   auto outcome = testing::run_where_no_thread_starts([&] {
//     ...                              // runs in the child; starting a thread fails there
//     return std::string();            // empty: passed; any other text: what went wrong
//   });
//   if (!outcome) GTEST_SKIP() << "threads can't be limited here";
//   EXPECT_EQ(*outcome, "");
//
// The child shares nothing with the test after the fork: return results as text. Call it before the test
// starts threads of its own (a forked child keeps only the calling thread).
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

namespace ombrel::testing {

inline std::optional<std::string> run_where_no_thread_starts(const std::function<std::string()>& piece) {
  constexpr char kSkip = '\x01';
  constexpr uid_t kNobody = 65534;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::string("pipe failed");
  const pid_t child = ::fork();
  if (child < 0) return std::string("fork failed");
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string result;
    const rlimit none{0, 0};
    if ((::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ||
        ::setrlimit(RLIMIT_NPROC, &none) != 0) {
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
