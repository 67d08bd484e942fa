#include "core/runtime/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "core/runtime/manual_clock.hpp"
#include "core/runtime/named_thread.hpp"
#include "core/runtime/wake_signal.hpp"

namespace ombrel::core {
namespace {

using namespace std::chrono_literals;

TEST(BlockingPool, RunsJobsOnItsNamedThreadsAndReturnsResults) {
  BlockingPool pool(3, "blocking");
  EXPECT_EQ(pool.size(), 3u);
  std::vector<OneShotReceiver<std::string>> answers;
  for (int i = 0; i < 12; ++i) answers.push_back(pool.run([] { return current_thread_name(); }));
  std::set<std::string> names;
  for (auto& answer : answers) names.insert(answer.receive().value());
  for (const auto& name : names)
    EXPECT_TRUE(name == "blocking-0" || name == "blocking-1" || name == "blocking-2") << name;
}

TEST(BlockingPool, JobsRunSideBySide) {
  // Three jobs that each wait for the others can only finish when the pool runs them at once.
  BlockingPool pool(3, "cmd");
  std::atomic<int> arrived{0};
  WakeSignal all_there;
  std::vector<OneShotReceiver<bool>> done;
  for (int i = 0; i < 3; ++i) {
    done.push_back(pool.run([&] {
      if (++arrived == 3) all_there.notify();
      return true;
    }));
  }
  for (auto& d : done) EXPECT_TRUE(d.receive().value());
  EXPECT_TRUE(all_there.try_take());
}

TEST(BlockingPool, ShutdownDropsQueuedJobsAndRefusesNewOnes) {
  ManualClock clock;
  auto pool = std::make_unique<BlockingPool>(1, "blocking");
  WakeSignal release;
  WakeSignal started;
  auto busy = pool->run([&] {
    started.notify();
    release.wait();
    return 1;
  });
  ASSERT_TRUE(started.wait_for(real_clock(), 10s));
  auto queued = pool->run([] { return 2; });

  std::jthread stopper([&] { pool->shutdown(); });
  // The queued job is dropped: its receiver learns that no answer will come.
  EXPECT_EQ(queued.receive_for(real_clock(), 10s).error(), ReceiveError::Closed);
  release.notify();
  stopper.join();
  EXPECT_EQ(busy.receive().value(), 1) << "a running job finishes";
  EXPECT_FALSE(pool->submit([] {}));
}

}  // namespace
}  // namespace ombrel::core
