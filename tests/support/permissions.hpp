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

#include <sched.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "support/forked_piece.hpp"

namespace ombrel::testing {

inline std::optional<std::string> run_bound_by_permissions(const std::function<std::string()>& piece) {
  return run_forked_piece([] { return ::geteuid() != 0 || ::unshare(CLONE_NEWUSER) == 0; }, piece);
}

}  // namespace ombrel::testing
