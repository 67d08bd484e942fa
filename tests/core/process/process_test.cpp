/*
 * Runs real child processes, mostly short Python scripts, to check how Child starts, feeds, awaits
 * and ends them, and how LineReader turns their output into lines. The usual path is to spawn a
 * script, hand its streams to readers that fill a Collected, wait for the exit, and then wait
 * again until the readers have finished. The second wait matters because a child can be gone while
 * its last lines are still being delivered. After a test body, the fixture checks that no child
 * process remains.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/process/child.hpp"
#include "core/process/line_reader.hpp"
#include "fakes/engine/fake_engine.hpp"
#include "support/processes.hpp"
#include "support/wait.hpp"

namespace ombrel::core {
namespace {

using namespace std::chrono_literals;

// Collects the lines of one stream and whether its reading ended.
struct Collected {
  // Guards lines, which the reader's callbacks fill while the test thread may be taking a
  // snapshot.
  std::mutex mutex;
  std::vector<std::string> lines;
  std::atomic<bool> ended{false};
  std::atomic<ReadEnd> reason{ReadEnd::Stopped};

  // An overlong line shows as "!" and its head.
  LineReader read(UniqueFd stream, InvalidUtf8 policy, std::size_t max_line = 1 << 20) {
    // The callbacks hold a pointer to this object, so it must outlive the reader. The tests
    // declare the Collected first, and locals are destroyed in reverse order.
    return LineReader(
        std::move(stream), "test-reader", policy,
        {max_line,
         [this](std::string head) {
           std::scoped_lock lock(mutex);
           lines.push_back("!" + head);
           return true;
         }},
        [this](std::string line) {
          std::scoped_lock lock(mutex);
          lines.push_back(std::move(line));
          return true;
        },
        [this](ReadEnd why) {
          // The reason is stored before ended is set, so a test that has seen ended also sees the
          // final reason.
          reason = why;
          ended = true;
        });
  }
  // Returns a copy made under the lock, so the caller can compare it while more lines arrive.
  std::vector<std::string> snapshot() {
    std::scoped_lock lock(mutex);
    return lines;
  }
};

Command python(const std::string& code) {
  Command command(fakes::system_python().string());
  command.arg("-c").arg(code);
  return command;
}

class ProcessTest : public ::testing::Test {
 protected:
  // Runs after the locals of the test body are destroyed, so the Child handles have been dropped
  // by then.
  void TearDown() override {
    EXPECT_TRUE(ombrel::testing::no_children_left()) << "a child process outlived its handle";
  }
};

TEST_F(ProcessTest, ReadsLinesOfBothStreamsAndReportsTheExitCode) {
  auto child =
      Child::spawn(python("import sys\n"
                          "sys.stdout.write('one\\r\\ntwo\\n\\nlast-unterminated')\n"
                          "sys.stderr.write('warn\\n')\n"
                          "sys.exit(3)\n"));
  ASSERT_TRUE(child) << child.error().message;
  Collected out, err;
  // Both readers start before the wait, so the pipes are drained while the child runs.
  auto out_reader = out.read(child->take_stdout(), InvalidUtf8::EndReading);
  auto err_reader = err.read(child->take_stderr(), InvalidUtf8::Replace);
  const auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 3);
  ASSERT_TRUE(ombrel::testing::eventually([&] { return out.ended && err.ended; }));
  // Either line ending is stripped, an empty line still counts as a line, and text without a final
  // line break is delivered when the stream ends.
  EXPECT_EQ(out.snapshot(), (std::vector<std::string>{"one", "two", "", "last-unterminated"}));
  EXPECT_EQ(err.snapshot(), (std::vector<std::string>{"warn"}));
  EXPECT_EQ(out.reason, ReadEnd::EndOfStream);
}

TEST_F(ProcessTest, ALineLongerThanTheLimitIsReportedByItsHeadAndNeverHeldWhole) {
  struct Case {
    std::string bytes;
    std::vector<std::string> seen;
  };
  // Four MiB without a line break, far beyond the eight-byte limit used below.
  const std::string endless(4 << 20, 'x');
  // The ending does not count towards the limit: eight bytes plus \r\n pass whole, while nine
  // bytes give "!12345678". A \r in the middle of a line is not an ending, so in the last case the
  // x's belong to the same overlong line.
  const std::vector<Case> cases = {
      {"12345678\n12345678\r\n", {"12345678", "12345678"}},
      {"123456789\nnext\n", {"!12345678", "next"}},
      {"1234567890123", {"!12345678"}},                 // unterminated at the end of the stream
      {endless + "\nafter\n", {"!xxxxxxxx", "after"}},  // reported once, the rest skipped to its end
      {endless, {"!xxxxxxxx"}},
      {"12345678\r" + endless + "\r\nafter", {"!12345678", "after"}},
  };
  for (const Case& c : cases) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd read_end(ends[0]);
    // Four MiB do not fit in a default pipe, so the writing needs its own thread beside the
    // reader. The lambda owns the write end, and its destruction when the thread finishes closes
    // the pipe and gives the reader its end of stream.
    std::jthread writer([fd = UniqueFd(ends[1]), &c] {
      std::string_view rest = c.bytes;
      while (!rest.empty()) {
        const ssize_t wrote = ::write(fd.get(), rest.data(), rest.size());
        if (wrote <= 0) return;
        // A write may take just part of the bytes, so the loop goes on with what is left.
        rest.remove_prefix(static_cast<std::size_t>(wrote));
      }
    });
    Collected out;
    auto reader = out.read(std::move(read_end), InvalidUtf8::EndReading, 8);
    ASSERT_TRUE(ombrel::testing::eventually([&] { return out.ended.load(); }));
    EXPECT_EQ(out.snapshot(), c.seen) << c.bytes.substr(0, 20);
    EXPECT_EQ(out.reason, ReadEnd::EndOfStream);
  }
}

TEST_F(ProcessTest, InvalidUtf8EitherEndsReadingOrIsReplacedAndReadingGoesOn) {
  const std::string code =
      "import sys\n"
      "sys.stdout.buffer.write(b'before\\nbad \\xff line\\nafter\\n')\n";
  for (const auto policy : {InvalidUtf8::EndReading, InvalidUtf8::Replace}) {
    auto child = Child::spawn(python(code));
    ASSERT_TRUE(child);
    Collected out;
    auto reader = out.read(child->take_stdout(), policy);
    ASSERT_TRUE(child->wait());
    ASSERT_TRUE(ombrel::testing::eventually([&] { return out.ended.load(); }));
    if (policy == InvalidUtf8::EndReading) {
      // The line with the bad byte is not delivered, and neither is the valid one after it.
      EXPECT_EQ(out.snapshot(), (std::vector<std::string>{"before"}));
      EXPECT_EQ(out.reason, ReadEnd::InvalidUtf8);
    } else {
      // The single byte 0xff becomes U+FFFD, which is EF BF BD in UTF-8.
      EXPECT_EQ(out.snapshot(), (std::vector<std::string>{"before", "bad \xEF\xBF\xBD line", "after"}));
    }
  }
}

TEST_F(ProcessTest, ChildRunsInItsOwnGroupWithOnlyItsThreeStreamsOpen) {
  // A pipe of this process that another child must not inherit.
  auto other = Child::spawn(python("import sys; sys.stdin.read()"));
  ASSERT_TRUE(other);
  auto child =
      Child::spawn(python("import os\n"
                          "fds = sorted(int(f) for f in os.listdir('/proc/self/fd'))\n"
                          "print(os.getpgrp(), os.getpid(), fds)\n"));
  ASSERT_TRUE(child);
  Collected out;
  auto reader = out.read(child->take_stdout(), InvalidUtf8::EndReading);
  ASSERT_TRUE(child->wait());
  ASSERT_TRUE(ombrel::testing::eventually([&] { return out.ended.load(); }));
  const auto lines = out.snapshot();
  ASSERT_EQ(lines.size(), 1u);
  // The leader of a process group has a pid equal to the group id, so the same number is expected
  // twice.
  const auto pid = std::to_string(child->pid());
  // The listing itself holds one descriptor (3); nothing else beyond the three streams.
  EXPECT_EQ(lines[0], pid + " " + pid + " [0, 1, 2, 3]");
}

TEST_F(ProcessTest, EnvironmentChangesAreAppliedOverOurOwn) {
  ::setenv("OMBREL_TEST_KEEP", "kept", 1);
  ::setenv("OMBREL_TEST_DROP", "dropped", 1);
  auto command = python(
      "import os\n"
      "print(os.environ.get('OMBREL_TEST_KEEP'), os.environ.get('OMBREL_TEST_DROP'), "
      "os.environ.get('OMBREL_TEST_SET'))\n");
  // These changes apply to the child's environment. Python prints None for a missing variable, so
  // the expected line shows one inherited, one removed and one added.
  command.env("OMBREL_TEST_SET", "set").env_remove("OMBREL_TEST_DROP");
  auto child = Child::spawn(command);
  ASSERT_TRUE(child);
  Collected out;
  auto reader = out.read(child->take_stdout(), InvalidUtf8::EndReading);
  ASSERT_TRUE(child->wait());
  ASSERT_TRUE(ombrel::testing::eventually([&] { return out.ended.load(); }));
  EXPECT_EQ(out.snapshot(), (std::vector<std::string>{"kept None set"}));
  ::unsetenv("OMBREL_TEST_KEEP");
  ::unsetenv("OMBREL_TEST_DROP");
}

TEST_F(ProcessTest, AProgramThatCannotStartIsAnError) {
  Command in_a_missing_folder(fakes::system_python().string());
  // The interpreter exists here and just the folder is missing, yet the error still names the
  // program.
  in_a_missing_folder.working_dir = "/nonexistent/folder";
  struct Case {
    Command command;
    std::string program;
  };
  const Case cases[] = {
      {Command("/nonexistent/interpreter"), "/nonexistent/interpreter"},
      {Command("ombrel-no-such-program"), "ombrel-no-such-program"},
      {in_a_missing_folder, fakes::system_python().string()},
  };
  for (const auto& c : cases) {
    auto child = Child::spawn(c.command);
    ASSERT_FALSE(child) << c.program;
    EXPECT_EQ(child.error().os_error, ENOENT) << c.program;
    EXPECT_NE(child.error().message.find("could not start " + c.program), std::string::npos)
        << child.error().message;
  }
  // A bare name is looked up on the PATH.
  auto found_on_path = Child::spawn(Command("python3").arg("-c").arg("pass").set_stdout(Stdio::Null));
  ASSERT_TRUE(found_on_path);
  EXPECT_TRUE(found_on_path->wait());
}

TEST_F(ProcessTest, AChildDiesWithThisProcessNotWithTheThreadThatStartedIt) {
  std::optional<Child> child;
  // Linux sends the parent-death signal when the thread that created the child ends, not the whole
  // process. A child created directly by this short-lived thread would therefore be killed around
  // the join.
  std::thread([&] {
    auto started =
        Child::spawn(python("import ctypes, sys\n"
                            "signal = ctypes.c_int()\n"
                            "ctypes.CDLL(None).prctl(2, ctypes.byref(signal))\n"  // PR_GET_PDEATHSIG
                            "print(signal.value, flush=True)\n"
                            "sys.stdin.read()\n"));
    ASSERT_TRUE(started);
    child = std::move(*started);
  }).join();
  // The assertion inside the lambda returns from the lambda alone, so the test must check again
  // that it has a child.
  ASSERT_TRUE(child);
  Collected out;
  auto reader = out.read(child->take_stdout(), InvalidUtf8::EndReading);
  // The printed line shows that the script is up and has read its parent-death signal, which is
  // expected to be SIGKILL.
  ASSERT_TRUE(ombrel::testing::eventually([&] { return !out.snapshot().empty(); }));
  EXPECT_EQ(out.snapshot(), (std::vector<std::string>{std::to_string(SIGKILL)}));
  const auto status = child->try_wait();
  EXPECT_TRUE(status && !status->has_value()) << "the child ended with the thread that started it";
}

TEST_F(ProcessTest, AWriteToAChildThatStopsReadingEndsAtItsDeadline) {
  auto child = Child::spawn(python("import signal; signal.pause()"));
  ASSERT_TRUE(child);
  auto input = child->take_stdin();
  // More than a default pipe holds, so with nobody reading, the write stalls partway and has to
  // end at its deadline.
  const std::string megabyte(1 << 20, 'x');
  const auto result = input.write_all(megabyte, 200ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().os_error, ETIMEDOUT);
}

TEST_F(ProcessTest, AWriteToAChildThatExitedFailsWithTheSystemsError) {
  auto child = Child::spawn(python("pass"));
  ASSERT_TRUE(child);
  auto input = child->take_stdin();
  // Waiting for the exit first makes sure that the child's read end is closed before the write.
  ASSERT_TRUE(child->wait());
  const auto result = input.write_all("{\"id\":\"x\"}\n", 1s);
  ASSERT_FALSE(result);
  // The failure comes back as an error value, and SIGPIPE does not end the test process.
  EXPECT_EQ(result.error().os_error, EPIPE);
  EXPECT_EQ(result.error().message, "Broken pipe (os error 32)");
}

TEST_F(ProcessTest, TryWaitSeesTheExitWithoutReapingUntilTheHandleDrops) {
  auto child = Child::spawn(python("import sys; sys.stdin.read()"));
  ASSERT_TRUE(child);
  // The outer result says whether the query worked, and the inner optional is empty while the
  // child still runs.
  auto running = child->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
  // Closing the input gives the script its end of file, so it finishes normally with code 0.
  child->take_stdin().close();
  const auto exited = child->wait_for(20s);
  ASSERT_TRUE(exited && exited->has_value());
  EXPECT_EQ((*exited)->code, 0);
  // Still unreaped, so its id cannot be taken by another process yet.
  EXPECT_EQ(ombrel::testing::child_processes(), std::vector<pid_t>{child->pid()});
  // Asking again after the exit still gives the status.
  EXPECT_TRUE(child->try_wait().value().has_value());
  *child = Child();
  EXPECT_TRUE(ombrel::testing::child_processes().empty());
}

TEST_F(ProcessTest, WaitForGivesNothingWhileTheChildRuns) {
  auto child = Child::spawn(python("import signal; signal.pause()"));
  ASSERT_TRUE(child);
  // Running out of time is not an error: the outer result holds a value, and the optional inside
  // it is empty.
  const auto status = child->wait_for(50ms);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->has_value());
}

TEST_F(ProcessTest, DroppingTheHandleKillsTheWholeProcessGroup) {
  auto child =
      Child::spawn(python("import subprocess, sys, signal\n"
                          "p = subprocess.Popen([sys.executable, '-c', 'import signal; signal.pause()'])\n"
                          "print(p.pid, flush=True)\n"
                          "signal.pause()\n"));
  ASSERT_TRUE(child);
  Collected out;
  auto reader = out.read(child->take_stdout(), InvalidUtf8::EndReading);
  // The script prints the id once the grandchild exists, so it must arrive before it can be
  // parsed.
  ASSERT_TRUE(ombrel::testing::eventually([&] { return !out.snapshot().empty(); }));
  const pid_t grandchild = std::stoi(out.snapshot()[0]);
  // Opened while the grandchild is alive, the pidfd keeps referring to that process even if its
  // number is later reused. The grandchild is not our own child, so waitpid could not be used on
  // it.
  UniqueFd grandchild_fd(static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0)));
  ASSERT_TRUE(grandchild_fd);
  *child = Child();
  // The grandchild's pidfd turns readable once it has exited.
  pollfd entry{grandchild_fd.get(), POLLIN, 0};
  // One ready descriptor means the grandchild has exited, while a timeout after 20 seconds would
  // give 0.
  EXPECT_EQ(::poll(&entry, 1, 20000), 1);
}

TEST_F(ProcessTest, AFloodOnBothStreamsNeverBlocksTheChild) {
  // The script writes 20000 lines of 201 bytes to each stream, about 4 MB apiece, taking turns. If
  // either pipe were left full, the child would block and not reach its exit.
  auto child =
      Child::spawn(python("import sys\n"
                          "line = b'x' * 200 + b'\\n'\n"
                          "for _ in range(20000):\n"
                          "    sys.stdout.buffer.write(line)\n"
                          "    sys.stderr.buffer.write(line)\n"));
  ASSERT_TRUE(child);
  std::atomic<int> out_lines{0};
  std::atomic<int> err_lines{0};
  // The lines are far shorter than this limit, so the overlong callback is not expected to run.
  const LineReader::Limit limit{1 << 20, [](std::string) { return false; }};
  LineReader out(child->take_stdout(), "flood-out", InvalidUtf8::EndReading, limit, [&](std::string) {
    ++out_lines;
    return true;
  });
  LineReader err(child->take_stderr(), "flood-err", InvalidUtf8::Replace, limit, [&](std::string) {
    ++err_lines;
    return true;
  });
  const auto status = child->wait_for(60s);
  ASSERT_TRUE(status && status->has_value());
  EXPECT_EQ((*status)->code, 0);
  // The exit can come before the last lines are counted, so the totals are awaited.
  EXPECT_TRUE(ombrel::testing::eventually([&] { return out_lines == 20000 && err_lines == 20000; }));
}

TEST_F(ProcessTest, StoppingAReaderReturnsEvenWhileTheStreamStaysOpen) {
  auto child = Child::spawn(python("import signal; signal.pause()"));
  ASSERT_TRUE(child);
  Collected out;
  auto reader = out.read(child->take_stdout(), InvalidUtf8::EndReading);
  // The child stays alive with its output open, so no end of stream will come and stop has to end
  // the reading itself.
  reader.stop();
  // Checked without waiting: by the time stop returns, the end callback must already have run.
  EXPECT_TRUE(out.ended);
  EXPECT_EQ(out.reason, ReadEnd::Stopped);
}

}  // namespace
}  // namespace ombrel::core
