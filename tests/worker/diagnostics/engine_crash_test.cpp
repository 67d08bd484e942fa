/*
 * Sends two engine crashes through the writer callback, ten minutes apart less a second, and reads
 * back what they left on disk and in the shared state. The marker is overwritten by each crash,
 * while the notice list grows only when the last notice is old enough.
 */
#include "worker/diagnostics/engine_crash.hpp"

#include <gtest/gtest.h>

#include "core/runtime/manual_clock.hpp"
#include "crashlog/crash_marker.hpp"
#include "support/scratch.hpp"
#include "worker/notices/notice.hpp"

namespace ombrel::worker {
namespace {

using namespace std::chrono_literals;

TEST(EngineCrash, EveryDeadEngineLeavesItsMarkerButOneNoticeCoversTenMinutes) {
  testing::ScratchDir scratch;
  core::ManualClock clock;
  auto state = std::make_shared<core::Guarded<WorkerState>>(
      new_state(config::Config{}, api::ApiClient{}, clock, scratch.path()));
  const auto write = engine_crash_writer(scratch.path(), state);

  write("sidecar", "sidecar slot 0 died or stopped responding", {"first engine's last line"});
  // 599 seconds is still inside the 600-second window, so the second crash updates the marker but
  // adds no notice.
  clock.advance(599s);
  write("sidecar", "sidecar slot 1 died or stopped responding", {"second engine's last line"});

  const auto marker = crashlog::read_marker(scratch.path());
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->message, "sidecar slot 1 died or stopped responding");
  EXPECT_EQ(marker->sidecar_stderr_tail, std::vector<std::string>{"second engine's last line"});
  {
    auto locked = state->lock();
    ASSERT_EQ(locked->notices.size(), 1U);
    const Notice& notice = locked->notices.front();
    EXPECT_EQ(notice.kind, NoticeKind::SidecarCrash);
    EXPECT_EQ(notice.severity, NoticeSeverity::NeedsYou);
    EXPECT_EQ(notice.title, "Something crashed");
    EXPECT_EQ(notice.detail, "The engine restarted itself. Send us what happened so we can fix it.");
  }
  EXPECT_EQ(load_notices(scratch.path()).size(), 1U) << "the list is saved";

  // This makes 601 seconds since the first notice but only 2 since the last crash, so the window
  // runs from the notice. Measured from the last crash, a steadily failing engine would never be
  // reported again.
  clock.advance(2s);
  post_engine_crash_notice(*state);
  EXPECT_EQ(state->lock()->notices.size(), 2U) << "ten minutes on, a new crash is a new notice";
}

}  // namespace
}  // namespace ombrel::worker
