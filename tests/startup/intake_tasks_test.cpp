#include "startup/intake_tasks.hpp"

#include <gtest/gtest.h>

#include "startup/lockbox_pull_host.hpp"
#include "support/app_harness.hpp"
#include "support/wait.hpp"

namespace ombrel::startup {
namespace {

app::testing::HarnessOptions options() {
  app::testing::HarnessOptions o;
  o.engine_slots = 0;
  return o;
}

TEST(IntakeTasks, EveryStartedTaskClearsItsOwnMarkerWhenItEnds) {
  app::testing::Harness h(options());
  // Unpaired as far as the lockbox is concerned (no device id): both lockbox tasks end at once.
  auto collaborators = h.app->collaborators();
  {
    auto state = h.state();
    state->resumes.transfers = {"r-up", "r-down"};
    state->resumes.workshop_in_flight = {"w1"};
    state->intake.lockbox_pull_running = true;
    state->intake.lock_key_task_running = true;
  }
  // The application's own bodies, not the harness's recording ones.
  const app::AppHandle app = make_app(
      app::Services{&h.shell, &h.opener, &h.file_dialog, &h.power, &h.keychain, &h.runtime, &h.process},
      h.app->timings(),
      [&] {
        app::Collaborators c = collaborators;
        c.resume_tasks = app::testing::stand_in_resume_tasks();
        return c;
      }(),
      app::AppParts{h.app->worker_state, h.app->sidecar_pool, h.app->keep_awake_guard});
  const worker::SideTaskStarter start = side_task_starter(app);
  {
    // Started with the worker-state lock held, as the puller does.
    auto state = h.state();
    const auto work = worker::PairedWork::begin(*h.app->worker_state, *state, "test");
    start.save_resume(work, {"r-up", h.data.path() / "resumes" / "cv.pdf", "pdf"});
    records::ResumeRendition row;
    row.id = "r-down";
    start.sync_resume(work, row);
    start.workshop(work, {}, api::WorkshopFile{"w1"});
    start.lockbox_pull(work);
    start.lock_key(work);
  }
  ASSERT_TRUE(ombrel::testing::eventually([&] {
    auto state = h.state();
    return state->resumes.transfers.empty() && state->resumes.workshop_in_flight.empty() &&
           !state->intake.lockbox_pull_running && !state->intake.lock_key_task_running;
  }));
}

TEST(LockboxPullHost, AddsTheNoticesInOrderAndClearsThePullFlag) {
  app::testing::Harness h(options());
  AppLockboxPullHost host(h.app);
  host.add_notices({{.kind = worker::NoticeKind::LockboxSaved,
                     .severity = worker::NoticeSeverity::Info,
                     .title = "first",
                     .portal_host = "a.example"},
                    {.kind = worker::NoticeKind::LockboxFailed,
                     .severity = worker::NoticeSeverity::NeedsYou,
                     .title = "second"}});
  {
    auto state = h.state();
    ASSERT_EQ(state->notices.size(), 2u);
    // Newest first.
    EXPECT_EQ(state->notices[0].title, "second");
    EXPECT_EQ(state->notices[1].portal_host, "a.example");
    state->intake.lockbox_pull_running = true;
  }
  EXPECT_TRUE(std::filesystem::exists(h.data.path() / "notices.json"));
  host.pull_ended();
  EXPECT_FALSE(h.state()->intake.lockbox_pull_running);
  EXPECT_EQ(host.env().data_dir, h.data.path());
}

// A pull whose pairing ended (unpaired, and paired again with another account) belongs to no pairing: the
// state it copies has no device token, and its notices are not added.
TEST(LockboxPullHost, APullWhosePairingEndedCopiesNoTokenAndAddsNoNotice) {
  app::testing::Harness h(options());
  AppLockboxPullHost host(h.app);
  EXPECT_EQ(host.copy_state().client.device_token(), "device-token-1");
  worker::begin_pairing(*h.state(), "dt_next_pairing");
  EXPECT_FALSE(host.copy_state().client.device_token().has_value());
  EXPECT_FALSE(host.add_notices({{.kind = worker::NoticeKind::LockboxSaved,
                                  .severity = worker::NoticeSeverity::Info,
                                  .title = "old",
                                  .portal_host = "a.example"}}));
  EXPECT_TRUE(h.state()->notices.empty());
}

}  // namespace
}  // namespace ombrel::startup
