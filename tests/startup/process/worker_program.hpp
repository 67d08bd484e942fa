// The real program as these tests start it: its executable, its data folder under a test's home, its log.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>

#include "core/process/child.hpp"
#include "core/process/command.hpp"
#include "support/scratch.hpp"

namespace ombrel::testing {

inline const std::filesystem::path kWorkerProgram =
    std::filesystem::path(OMBREL_TEST_BINARY_DIR) / ".." / "ombrel-worker";

inline std::filesystem::path worker_data_dir(const std::filesystem::path& home) {
  return home / ".local" / "share" / "Ombrel" / "worker";
}

inline std::string worker_log(const std::filesystem::path& home) {
  return read_text(worker_data_dir(home) / "logs" / "worker.log");
}

inline bool worker_logged(const std::filesystem::path& home, std::string_view text) {
  return worker_log(home).find(text) != std::string::npos;
}

// The program with `args`, its data folder under `home` whatever the tests' environment names, logging
// from info up, with no input or output of its own. `program`: another copy of it, whose folder holds the
// resources it is to find.
inline core::Command worker_command(const std::filesystem::path& home,
                                    std::initializer_list<std::string> args = {},
                                    const std::filesystem::path& program = kWorkerProgram) {
  core::Command command(program.string());
  for (const auto& arg : args) command.arg(arg);
  command.env("HOME", home.string()).env_remove("XDG_DATA_HOME").env("OMBREL_LOG", "info");
  command.set_stdin(core::Stdio::Null).set_stdout(core::Stdio::Null).set_stderr(core::Stdio::Null);
  return command;
}

inline core::Child start_worker(const core::Command& command) {
  auto child = core::Child::spawn(command);
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().message);
  return std::move(*child);
}

// The last `count` lines of the worker's log.
inline std::string worker_log_tail(const std::filesystem::path& home, std::size_t count = 20) {
  const std::string log = worker_log(home);
  std::size_t from = log.size();
  for (std::size_t lines = 0; from > 0 && lines <= count; --from) {
    if (log[from - 1] == '\n') ++lines;
  }
  return log.substr(from == 0 ? 0 : from + 1);
}

// Polls `condition` until it holds or the deadline passes, as `eventually` does, but gives up at once when
// the worker has ended: nothing it was to do can come then, and the failure says how it ended and what it
// logged last, rather than waiting out the deadline.
inline ::testing::AssertionResult while_running(
    core::Child& worker, const std::filesystem::path& home, const std::function<bool()>& condition,
    std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (true) {
    if (condition()) return ::testing::AssertionSuccess();
    const auto ended = worker.try_wait();
    if (!ended)
      return ::testing::AssertionFailure()
             << "could not ask whether the worker runs: " << ended.error().message;
    if (*ended) {
      if (condition()) return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << "the worker ended (" << (*ended)->describe()
                                           << ") before this came about; its log ends with:\n"
                                           << worker_log_tail(home);
    }
    if (std::chrono::steady_clock::now() >= until) {
      return ::testing::AssertionFailure() << "this did not come about within " << deadline.count() << " ms";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The orderly shutdown left its first and last lines in the log, in that order, and nothing panicked.
inline void expect_orderly_shutdown(const std::filesystem::path& home) {
  const std::string log = worker_log(home);
  const auto started = log.find("shutting down: closing every held browser");
  const auto completed = log.find("shutdown complete");
  ASSERT_NE(started, std::string::npos) << log;
  ASSERT_NE(completed, std::string::npos) << log;
  EXPECT_LT(started, completed);
  EXPECT_EQ(log.find("PANIC"), std::string::npos) << log;
}

// Asked to stop as the desktop's session asks it (SIGTERM): it exits with 0 after an orderly shutdown.
inline void stop_in_order(core::Child& worker, const std::filesystem::path& home) {
  ASSERT_EQ(::kill(worker.pid(), SIGTERM), 0);
  const auto status = worker.wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(status && status->has_value());
  EXPECT_EQ((*status)->code, 0);
  expect_orderly_shutdown(home);
}

}  // namespace ombrel::testing
