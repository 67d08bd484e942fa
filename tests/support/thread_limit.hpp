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

#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "support/forked_piece.hpp"

namespace ombrel::testing {

inline std::optional<std::string> run_where_no_thread_starts(const std::function<std::string()>& piece) {
  constexpr uid_t kNobody = 65534;
  return run_forked_piece(
      [] {
        const rlimit none{0, 0};
        return !(::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) &&
               ::setrlimit(RLIMIT_NPROC, &none) == 0;
      },
      piece);
}

}  // namespace ombrel::testing
