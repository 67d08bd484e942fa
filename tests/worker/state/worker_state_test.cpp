/*
 * Checks what a new worker state holds and that it stays usable once it is moved behind its lock.
 * The stage follows from whether the client carries a token, the kit and the notices are read from
 * the folder given, and the start times come from the clock, so the tests vary those inputs and
 * read the fields back. The last test leaves the state aside and drives the digest cache alone,
 * with a real file whose write time is set by hand.
 */
#include "worker/state/worker_state.hpp"

#include <gtest/gtest.h>

#include "core/log/capture_sink.hpp"
#include "core/runtime/guarded.hpp"
#include "core/runtime/manual_clock.hpp"
#include "support/paired_client.hpp"
#include "support/scratch.hpp"

namespace ombrel::worker {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kFixtures =
    std::filesystem::path(OMBREL_TEST_SOURCE_DIR) / "worker/state/fixtures";

TEST(NewState, StartsUnpairedOfflineAndLoadingWithoutAToken) {
  testing::ScratchDir scratch;
  core::ManualClock clock;
  log::ScopedCapture capture;
  const WorkerState state = new_state(config::Config{}, api::ApiClient{}, clock, scratch.path());
  EXPECT_EQ(state.run.stage, WorkStage::Unpaired);
  EXPECT_TRUE(state.run.offline);
  EXPECT_TRUE(state.needs.loading);
  EXPECT_FALSE(state.run.paused);
  EXPECT_FALSE(state.run.shutting_down);
  EXPECT_TRUE(state.jobs.free_slot->load());
  // Exact equality works here because a manual clock does not move between the call and the check.
  EXPECT_EQ(state.run.started_at, clock.now());
  EXPECT_EQ(state.jobs.next_fill_at, clock.now());
  EXPECT_EQ(state.run.clock_offset, ClockOffset{});
  EXPECT_EQ(state.panel.active_tab, PanelTab::Queue);
  EXPECT_TRUE(state.resumes.kit.empty());
  EXPECT_TRUE(state.notices.empty());
  EXPECT_TRUE(state.jobs.queue.empty());
  EXPECT_NE(state.intake.puller_wake, state.handoff.wake);
  EXPECT_TRUE(capture.sink().records().empty());
}

TEST(NewState, ATokenMeansIdle) {
  testing::ScratchDir scratch;
  core::ManualClock clock;
  const api::ApiClient api = ombrel::testing::paired_client("token");
  const WorkerState state = new_state(config::Config{}, api, clock, scratch.path());
  EXPECT_EQ(state.run.stage, WorkStage::Idle);
  EXPECT_EQ(state.api.device_token(), "token");
}

TEST(NewState, LoadsTheKitAndTheNoticesEachOnItsOwn) {
  struct Case {
    const char* folder;
    std::size_t kit;
    std::size_t notices;
  };
  // Each refused file empties its own list and leaves the other at 2: a bad notice gives 2 and 0,
  // a bad resume row 0 and 2.
  const Case cases[] = {
      {"with_files", 2, 2},
      {"bad_notice_kind", 2, 0},
      {"bad_resume_row", 0, 2},
  };
  core::ManualClock clock;
  for (const auto& c : cases) {
    // Made anew for each folder, before the load, so a record logged for one case can't fail the
    // next.
    log::ScopedCapture capture;
    const WorkerState state = new_state(config::Config{}, api::ApiClient{}, clock, kFixtures / c.folder);
    EXPECT_EQ(state.resumes.kit.size(), c.kit) << c.folder;
    EXPECT_EQ(state.notices.size(), c.notices) << c.folder;
    EXPECT_TRUE(capture.sink().records().empty()) << c.folder;
  }
  const WorkerState state = new_state(config::Config{}, api::ApiClient{}, clock, kFixtures / "with_files");
  // The file's order is kept (newest first) and the derived kit fields read as false / empty.
  EXPECT_EQ(state.notices.front().kind, NoticeKind::PairingLost);
  EXPECT_TRUE(state.resumes.kit[0].chosen);
  EXPECT_FALSE(state.resumes.kit[0].on_this_device);
  EXPECT_EQ(state.resumes.kit[1].format, "");
}

TEST(WorkerStateRecord, LivesBehindTheLockAndKeepsTheHashCacheUsableReadOnly) {
  testing::ScratchDir scratch;
  core::ManualClock clock;
  core::Guarded<WorkerState> guarded(new_state(config::Config{}, api::ApiClient{}, clock, scratch.path()));
  // The pointer is copied out and the lock is let go at the end of this statement, so the flag can
  // be written later without holding it.
  const auto flag = guarded.lock()->jobs.free_slot;
  {
    auto state = guarded.lock();
    state->jobs.queue.push_back(QueuedPick{.pick = {}, .pulled_at = clock.now(), .acked = false});
    // Filling the cache through a const view shows that code with read-only access to the state
    // can still store digests.
    const WorkerState& view = *state;
    view.resumes.hash_cache->with([](ResumeHashes& map) { map["/r/cv.pdf"] = {std::nullopt, 3, "aa"}; });
  }
  // The shared flag is the same object after the move into the lock.
  flag->store(false);
  auto state = guarded.lock();
  EXPECT_FALSE(state->jobs.free_slot->load());
  EXPECT_EQ(state->jobs.queue.size(), 1u);
  EXPECT_EQ(state->resumes.hash_cache->with([](const ResumeHashes& map) { return map.size(); }), 1u);
}

TEST(CachedResumeDigest, AFileIsHashedAgainOnlyWhenItsTimeOrSizeChanged) {
  testing::ScratchDir scratch;
  const auto file = scratch / "cv.pdf";
  testing::write_text(file, "first");
  core::Guarded<ResumeHashes> cache;
  const auto first = cached_resume_digest(cache, file);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 64u);

  // Same size and time: the cached digest, even though the bytes changed.
  const auto when = std::filesystem::last_write_time(file);
  // "first" and "other" are both five bytes, so once the write time is put back, neither thing the
  // cache compares has changed.
  testing::write_text(file, "other");
  std::filesystem::last_write_time(file, when);
  EXPECT_EQ(cached_resume_digest(cache, file), first);

  // The size is still five bytes, so the later time alone has to cause the new hash.
  std::filesystem::last_write_time(file, when + 1s);
  const auto second = cached_resume_digest(cache, file);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);

  // A file that can't be found gives no digest and also takes its old entry out, leaving the map
  // at 0.
  std::filesystem::remove(file);
  EXPECT_EQ(cached_resume_digest(cache, file), std::nullopt);
  EXPECT_EQ(cache.with([](const ResumeHashes& map) { return map.size(); }), 0u);
}

}  // namespace
}  // namespace ombrel::worker
