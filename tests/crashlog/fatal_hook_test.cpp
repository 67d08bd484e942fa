// The fatal-error hook in a child process that really fails: each way of failing leaves one PANIC line
// with its backtrace in worker.log and a crash marker, and the process still ends abnormally.
#include "crashlog/fatal_hook.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/identity.hpp"
#include "core/process/child.hpp"
#include "crashlog/crash_marker.hpp"
#include "support/scratch.hpp"

namespace ombrel::crashlog {
namespace {

inline std::string read_file(const std::filesystem::path& p) { return ombrel::testing::read_text(p); }
using TestDir = ombrel::testing::ScratchDir;

// A separate program is needed because each failure ends the process it happens in. The build has
// to define the directory macro.
const std::filesystem::path kChild = std::filesystem::path(OMBREL_TEST_BINARY_DIR) / "fatal_child";

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t count = 0;
  // Moves on by one character after each match, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

struct Failure {
  // Passed to the child as its second argument to choose the failure, and used here to label
  // failed checks.
  const char* how;
  // The marker's message starts with this and holds `then`.
  const char* message_start;
  const char* then;
};

TEST(FatalHook, EachWayOfFailingLeavesOnePanicLineAndAMarker) {
  // Covers an uncaught failure, the program's own fatal error and several signals. The bad access
  // is tried on the main path and on a thread, and both must report the same address and module.
  const Failure failures[] = {
      {"terminate", "the ledger broke: token odt_[redacted] was refused (location unknown)", ""},
      {"fatal_error", "could not build the HTTP client (", "fatal_child.cpp:"},
      {"segv", "SIGSEGV: invalid memory access at address 0x10 (fatal_child+0x", ""},
      {"thread_segv", "SIGSEGV: invalid memory access at address 0x10 (fatal_child+0x", ""},
      {"abort", "SIGABRT: the process aborted (", ""},
      {"g_error", "SIGTRAP: a breakpoint trap (a GLib fatal error) (", ""},
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.how);
    // A new directory for each failure, so a marker left by an earlier one cannot satisfy the
    // checks.
    TestDir dir;
    auto command = core::Command(kChild.string()).arg(dir.path().string()).arg(failure.how);
    command.set_stdin(core::Stdio::Null).set_stdout(core::Stdio::Null).set_stderr(core::Stdio::Null);
    // The log level has to let ERROR lines through for the log checks below. The sanitizer option
    // turns off leak detection, which has no bearing on a process that dies midway.
    command.env("OMBREL_LOG", "info").env("ASAN_OPTIONS", "detect_leaks=0");
    auto child = core::Child::spawn(command);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    // The files are complete only once the child has ended, so the wait has to come before any
    // reading.
    const auto status = child->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->success()) << status->describe();

    const auto marker = read_marker(dir.path());
    ASSERT_TRUE(marker.has_value()) << read_file(dir / "last-crash.json");
    EXPECT_EQ(marker->kind, "panic");
    EXPECT_EQ(marker->os, "macos");
    EXPECT_EQ(marker->app_version, identity::kVersion);
    EXPECT_TRUE(marker->message.starts_with(failure.message_start)) << marker->message;
    EXPECT_NE(marker->message.find(failure.then), std::string::npos) << marker->message;
    EXPECT_FALSE(marker->backtrace.empty());
    EXPECT_TRUE(marker->backtrace.front().starts_with("0: ")) << marker->backtrace.front();
    EXPECT_TRUE(marker->sidecar_stderr_tail.empty());

    const std::string log = read_file(dir / "logs" / "worker.log");
    // An uncaught exception normally leads from terminate to abort and so to SIGABRT. Both stages
    // could report the failure, and exactly one of them may.
    EXPECT_EQ(count_of(log, "PANIC: "), 1U) << log;
    // The log line must carry the same message as the marker, so the two records can be matched.
    EXPECT_NE(log.find("ERROR ombrel_worker_lib::crashlog: PANIC: " + marker->message), std::string::npos)
        << log;
    EXPECT_NE(log.find("ERROR ombrel_worker_lib::crashlog:   " + marker->backtrace.front()),
              std::string::npos)
        << log;
    // The marker's message was checked for redaction above; the log is a second place where the
    // token could appear.
    EXPECT_EQ(log.find("odt_abc"), std::string::npos);
  }
}

TEST(FatalHook, WithLoggingOffTheMarkerIsStillWritten) {
  TestDir dir;
  auto command = core::Command(kChild.string()).arg(dir.path().string()).arg("segv");
  command.set_stdin(core::Stdio::Null).set_stdout(core::Stdio::Null).set_stderr(core::Stdio::Null);
  // Turning logging off must silence the PANIC line but not the marker, so writing the marker
  // cannot depend on the logger.
  command.env("OMBREL_LOG", "OFF").env("ASAN_OPTIONS", "detect_leaks=0");
  auto child = core::Child::spawn(command);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->wait().has_value());
  EXPECT_TRUE(read_marker(dir.path()).has_value());
  EXPECT_EQ(read_file(dir / "logs" / "worker.log").find("PANIC"), std::string::npos);
}

TEST(FatalHook, APanicMessageNamesItsSourceLocation) {
  // The location is taken once and used on both sides, so the expected text stays right when lines
  // move.
  const auto where = std::source_location::current();
  EXPECT_EQ(panic_message("boom", where),
            fmt::format("boom ({}:{}:{})", where.file_name(), where.line(), where.column()));
  const auto lines = capture_backtrace(0);
  ASSERT_FALSE(lines.empty());
  // With nothing skipped, the first frame, numbered 0, must lie in this test program.
  EXPECT_TRUE(lines.front().starts_with("0: test_crashlog(+0x")) << lines.front();
}

}  // namespace
}  // namespace ombrel::crashlog
