/*
 * Checks how a runtime names, cancels and stops the tasks it is given. The tasks block on a signal
 * that nobody raises, so only their stop token can end them, and counters or promises tell the
 * test how far they got.
 */
#include "app/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "core/runtime/wake_signal.hpp"
#include "support/wait.hpp"

namespace ombrel::app {
namespace {

TEST(Runtime, TasksRunOnNamedThreadsAndStopWhenTheRuntimeStops) {
  Runtime runtime(2);
  std::promise<std::string> name;
  std::atomic<int> stopped{0};
  auto waiting = [&](std::stop_token stop) {
    core::WakeSignal never;
    never.wait(stop);
    ++stopped;
  };
  runtime.spawn("tray-refresh", [&](std::stop_token stop) {
    name.set_value(core::current_thread_name());
    waiting(stop);
  });
  runtime.spawn("queue-puller", waiting);
  EXPECT_EQ(name.get_future().get(), "tray-refresh");
  // The count is read right after this call with no polling, so stop() has to return only once
  // both tasks have ended.
  runtime.stop();
  EXPECT_EQ(stopped.load(), 2);
  // Nothing starts after the stop.
  std::atomic<bool> ran{false};
  EXPECT_TRUE(runtime.spawn("late", [&](std::stop_token) { ran = true; }).finished());
  EXPECT_FALSE(runtime.spawn_detached([&] { ran = true; }));
  EXPECT_FALSE(ran.load());
}

TEST(Runtime, OneTaskCanBeCancelledAlone) {
  Runtime runtime(1);
  std::atomic<bool> other_stopped{false};
  auto first = runtime.spawn("first", [](std::stop_token stop) {
    core::WakeSignal never;
    never.wait(stop);
  });
  // The control: it shares the runtime with the first task but must keep waiting until the whole
  // runtime stops.
  runtime.spawn("second", [&](std::stop_token stop) {
    core::WakeSignal never;
    never.wait(stop);
    other_stopped = true;
  });
  first.cancel();
  EXPECT_TRUE(ombrel::testing::eventually([&] { return first.finished(); }));
  EXPECT_FALSE(other_stopped.load());
  runtime.stop();
  EXPECT_TRUE(other_stopped.load());
}

TEST(Runtime, DetachedJobsRunOnCommandThreads) {
  Runtime runtime(2);
  std::promise<std::string> name;
  EXPECT_TRUE(runtime.spawn_detached([&] { name.set_value(core::current_thread_name()); }));
  // Only the prefix is checked, as any command thread may take the job.
  EXPECT_TRUE(name.get_future().get().starts_with("command-"));
}

}  // namespace
}  // namespace ombrel::app
