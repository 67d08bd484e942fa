/*
 * Checks how an outage is opened, noted and closed in the worker state. The start function is
 * called again for as long as the trouble lasts: the first call logs the start, and a later one
 * posts a notice once a minute has gone by. The end function logs the length, resolves the notice
 * and saves the list. Both work on a state the caller has already locked, so these tests may hold
 * one guard across several calls.
 */
#include "worker/intake/outage.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/intake_fixture.hpp"
#include "worker/notices/notice.hpp"

namespace ombrel::worker {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kStartLine = "network: can't reach Ombrel (outage started)";

// 2025-01-01 21:05:00 UTC.
const core::WallTime kNineOhFivePm = core::ManualClock::kDefaultWallStart + 21h + 5min;

class OutageTest : public testing::IntakeFixture {
 protected:
  // Takes the state itself, so callers let go of their own guard first, as the loop in the
  // long-outage test does.
  std::size_t offline_notices() {
    auto guard = state();
    return static_cast<std::size_t>(
        std::count_if(guard->notices.begin(), guard->notices.end(),
                      [](const Notice& n) { return n.kind == NoticeKind::Offline; }));
  }
};

// An end with nothing open is silent, before the outage as well as after it. The second start
// neither logs nor restarts the count: 10 s and 20 s add up to the 30 s in the closing line.
TEST_F(OutageTest, AShortOutageLeavesOnlyItsTwoLines) {
  auto guard = state();
  network_outage_end(*guard);  // nothing open: no line
  network_outage_start(*guard);
  clock_.advance(10s);
  network_outage_start(*guard);
  clock_.advance(20s);
  network_outage_end(*guard);
  network_outage_end(*guard);

  EXPECT_EQ(lines(log::Level::Info),
            (std::vector<std::string>{std::string(kStartLine), "network: reached Ombrel again after 30 s"}));
  EXPECT_TRUE(guard->notices.empty());
  EXPECT_FALSE(guard->intake.outage_since);
  EXPECT_FALSE(std::filesystem::exists(scratch_ / kNoticesFile));
}

TEST_F(OutageTest, ALongOutagePostsOneNoticeAtAMinuteAndResolvesItOnRecovery) {
  clock_.set_wall(kNineOhFivePm);
  std::optional<core::Duration> posted_after;
  const auto start = clock_.now();
  // The 151 calls lie 2 s apart and cover 300 s, so the notice is due at call 30. The last pass
  // does not advance the clock, which puts the recovery at 9:10 PM.
  for (int call = 0; call <= 150; ++call) {
    {
      auto guard = state();
      network_outage_start(*guard);
    }
    if (!posted_after && offline_notices() > 0) posted_after = clock_.now() - start;
    if (call < 150) clock_.advance(2s);
  }
  ASSERT_TRUE(posted_after);
  EXPECT_EQ(*posted_after, 60s);
  EXPECT_EQ(offline_notices(), 1u);

  auto guard = state();
  // A copy, because the end call rewrites this entry in place and the id and creation time are
  // compared afterwards.
  const Notice posted = guard->notices.front();
  EXPECT_EQ(posted.title, "Can't reach Ombrel since 9:05 PM.");
  EXPECT_EQ(posted.detail, "We'll keep trying. Jobs pick up again on their own.");
  EXPECT_EQ(posted.severity, NoticeSeverity::Info);
  EXPECT_EQ(guard->intake.outage_notice_id, posted.id);

  network_outage_end(*guard);
  ASSERT_EQ(guard->notices.size(), 1u);
  const Notice& resolved = guard->notices.front();
  EXPECT_EQ(resolved.id, posted.id);
  EXPECT_EQ(resolved.title, "Couldn't reach Ombrel from 9:05 PM to 9:10 PM.");
  EXPECT_EQ(resolved.detail, "Jobs picked up again on their own.");
  EXPECT_EQ(resolved.resolved_at, clock_.wall_now());
  EXPECT_EQ(resolved.created_at, posted.created_at);
  EXPECT_FALSE(guard->intake.outage_notice_id);
  EXPECT_EQ(load_notices(scratch_.path()), guard->notices);
  auto start_lines = lines(log::Level::Info);
  EXPECT_EQ(std::count(start_lines.begin(), start_lines.end(), std::string(kStartLine)), 1);
  EXPECT_TRUE(logged(log::Level::Info, "network: reached Ombrel again after 300 s"));
}

TEST_F(OutageTest, RecoveryAfterTheNoticeWasDismissedAndPrunedStillWritesTheList) {
  auto guard = state();
  network_outage_start(*guard);
  clock_.advance(61s);
  network_outage_start(*guard);
  ASSERT_EQ(guard->notices.size(), 1u);
  // Saving prunes the dismissed notice while the outage still remembers its id, so the end call
  // looks for an entry that is gone.
  guard->notices.front().dismissed = true;
  persist_notices(*guard);
  ASSERT_TRUE(guard->notices.empty());
  // Removed so that the file read below can only come from the end call.
  std::filesystem::remove(scratch_ / kNoticesFile);

  network_outage_end(*guard);
  EXPECT_TRUE(logged(log::Level::Info, "network: reached Ombrel again after 61 s"));
  EXPECT_TRUE(guard->notices.empty());
  EXPECT_EQ(ombrel::testing::read_text(scratch_ / kNoticesFile), "[]");
  EXPECT_FALSE(guard->intake.outage_notice_id);
}

TEST_F(OutageTest, AnUnresolvedOfflineNoticeAlreadyInFrontIsAdoptedAndResolved) {
  auto guard = state();
  add_notice(*guard, {.kind = NoticeKind::Offline,
                      .severity = NoticeSeverity::Info,
                      .title = "Can't reach Ombrel since 12:00 AM."});
  const std::string earlier = guard->notices.front().id;
  network_outage_start(*guard);
  clock_.advance(75s);
  network_outage_start(*guard);
  ASSERT_EQ(guard->notices.size(), 1u) << "the list declines a second offline notice";
  // With no second notice to post, the outage takes over the id of the one found, and recovery can
  // then resolve it.
  EXPECT_EQ(guard->intake.outage_notice_id, earlier);

  network_outage_end(*guard);
  EXPECT_TRUE(guard->notices.front().resolved_at);
  // The end is 75 s after midnight, 12:01:15, and the title shows whole minutes.
  EXPECT_EQ(guard->notices.front().title, "Couldn't reach Ombrel from 12:00 AM to 12:01 AM.");
}

}  // namespace
}  // namespace ombrel::worker
