#include "core/runtime/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "core/runtime/named_thread.hpp"
#include "core/runtime/wake_signal.hpp"
#include "support/wait.hpp"

namespace ombrel::core {
namespace {

using namespace std::chrono_literals;

TEST(BlockingPool, RunsJobsOnItsNamedThreadsAndReturnsResults) {
  BlockingPool pool(3, "blocking");
  std::vector<OneShotReceiver<std::string>> answers;
  for (int i = 0; i < 12; ++i) answers.push_back(pool.run([] { return current_thread_name(); }));
  for (auto& answer : answers) EXPECT_TRUE(answer.receive().value().starts_with("blocking-"));
}

// A job never waits for another, however many are running (menu choices stuck on an unreachable
// backend must not hold up the quit): jobs that each wait for all the others can all finish.
TEST(BlockingPool, NoJobWaitsForAnotherAndThreadsBeyondTheKeptOnesEnd) {
  constexpr int kJobs = 6;
  BlockingPool pool(1, "cmd");
  std::atomic<int> arrived{0};
  WakeSignal all_there;
  std::vector<OneShotReceiver<bool>> done;
  for (int i = 0; i < kJobs; ++i) {
    done.push_back(pool.run([&] {
      if (++arrived == kJobs) all_there.notify();
      // Passes on the permit so every job sees it.
      const bool seen = all_there.wait_for(real_clock(), 10s);
      all_there.notify();
      return seen;
    }));
  }
  for (auto& d : done) EXPECT_TRUE(d.receive().value());
  EXPECT_EQ(arrived.load(), kJobs);
  EXPECT_TRUE(ombrel::testing::eventually([&] { return pool.size() <= 1; }));
  // A kept thread takes the next job.
  EXPECT_EQ(pool.run([] { return 7; }).receive().value(), 7);
}

TEST(BlockingPool, ShutdownWaitsForRunningJobsAndRefusesNewOnes) {
  auto pool = std::make_unique<BlockingPool>(1, "blocking");
  WakeSignal release;
  WakeSignal started;
  auto busy = pool->run([&] {
    started.notify();
    release.wait();
    return 1;
  });
  ASSERT_TRUE(started.wait_for(real_clock(), 10s));

  std::jthread stopper([&] { pool->shutdown(); });
  EXPECT_TRUE(ombrel::testing::eventually([&] { return !pool->submit([] {}); }));
  EXPECT_EQ(pool->run([] { return 2; }).receive().error(), ReceiveError::Closed);
  release.notify();
  stopper.join();
  EXPECT_EQ(busy.receive().value(), 1) << "a running job finishes";
  EXPECT_EQ(pool->size(), 0u);
}

}  // namespace
}  // namespace ombrel::core
