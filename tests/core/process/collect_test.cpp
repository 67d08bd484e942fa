#include "core/process/collect.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <thread>

#include "core/runtime/manual_clock.hpp"
#include "support/processes.hpp"
#include "support/scratch.hpp"
#include "support/wait.hpp"

namespace ombrel::core {
namespace {

using namespace std::chrono_literals;

// Gone, or a zombie waiting for a reaper that is not us (some containers' first process reaps nothing).
bool dead(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  const std::string stat = ombrel::testing::read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

Command shell(const std::string& script) {
  Command command("/bin/sh");
  command.arg("-c").arg(script);
  return command;
}

class CollectTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(ombrel::testing::no_children_left()) << "a child outlived its run"; }
  ombrel::testing::ScratchDir scratch_;
};

TEST_F(CollectTest, CollectsBothStreamsAndTheExitStatusWithInputClosed) {
  // `cat` reads standard input: from the null device it ends at once instead of waiting for a person.
  const auto ran = run_and_collect(shell("cat; printf out; printf err >&2; exit 3"), {.timeout = 20s});
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->status.code, 3);
  EXPECT_EQ(ran->stdout_bytes, "out");
  EXPECT_EQ(ran->stderr_bytes, "err");
}

TEST_F(CollectTest, AFloodOnEitherStreamIsCutOffAtItsCap) {
  for (const char* stream : {"", ">&2"}) {
    const auto ran = run_and_collect(shell(std::string("head -c 50000000 /dev/zero ") + stream),
                                     {.timeout = 20s, .max_stdout = 64 * 1024, .max_stderr = 64 * 1024});
    ASSERT_FALSE(ran) << stream;
    EXPECT_EQ(ran.error().os_error, EFBIG) << ran.error().message;
  }
  // Up to the cap is fine.
  const auto exact = run_and_collect(shell("head -c 65536 /dev/zero"), {.timeout = 20s, .max_stdout = 65536});
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->stdout_bytes.size(), 65536u);
}

// Runs the script on its own thread against a manual clock, and moves the clock past the limit once the
// script has made `ready`: the limit never races the script's start.
std::expected<Collected, ProcessError> run_past_the_limit(const std::string& script,
                                                          const std::filesystem::path& ready) {
  constexpr auto kLimit = 300ms;
  core::ManualClock clock;
  std::expected<Collected, ProcessError> ran;
  std::jthread runner([&] { ran = run_and_collect(shell(script), {.timeout = kLimit}, {}, clock); });
  EXPECT_TRUE(ombrel::testing::eventually([&] { return std::filesystem::exists(ready); }))
      << "the script never said it was ready";
  clock.advance(kLimit);
  runner.join();
  return ran;
}

TEST_F(CollectTest, PastTheTimeLimitTheWholeGroupIsKilled) {
  const auto pid_file = scratch_ / "grandchild.pid";
  // The script leaves a grandchild behind it and then hangs, output open. The id is written whole
  // before its file appears.
  const auto ran = run_past_the_limit("sleep 60 & echo $! > '" + pid_file.string() + ".new'; mv '" +
                                          pid_file.string() + ".new' '" + pid_file.string() + "'; sleep 60",
                                      pid_file);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().os_error, ETIMEDOUT) << ran.error().message;
  const std::string text = ombrel::testing::read_text(pid_file);
  pid_t grandchild = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), grandchild);
  ASSERT_TRUE(parsed.ec == std::errc() && grandchild > 0) << "pid file: " << text;
  EXPECT_TRUE(ombrel::testing::eventually([&] { return dead(grandchild); }));

  // A child that closes its streams and lingers is bounded too.
  const auto closed = scratch_ / "closed";
  const auto lingering =
      run_past_the_limit("exec >&- 2>&-; touch '" + closed.string() + "'; sleep 60", closed);
  ASSERT_FALSE(lingering);
  EXPECT_EQ(lingering.error().os_error, ETIMEDOUT) << lingering.error().message;
}

TEST_F(CollectTest, AStopRequestEndsTheRunAtOnce) {
  const auto started = scratch_ / "started";
  std::stop_source stop;
  std::jthread stopper([&] {
    ombrel::testing::eventually([&] { return std::filesystem::exists(started); });
    stop.request_stop();
  });
  const auto ran = run_and_collect(shell("touch '" + started.string() + "'; sleep 60"), {.timeout = 60s},
                                   stop.get_token());
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().os_error, ECANCELED) << ran.error().message;
}

TEST_F(CollectTest, AProgramThatCannotStartIsAnError) {
  const auto ran = run_and_collect(Command("/nonexistent/python3"), {});
  ASSERT_FALSE(ran);
  EXPECT_NE(ran.error().os_error, 0);
}

}  // namespace
}  // namespace ombrel::core
