/*
 * Runs update installation and the last-crash functions directly on a harness app, without going
 * through the invoke handler. The update tests put a fake feed in place of the updater before the
 * harness is built, then run one check so that the state holds an offer to install. One lets the
 * install finish and waits for the restart request; the other holds the install open on a second
 * thread and shuts the app down under it. The crash test writes a marker into the harness's data
 * directory and follows it through reading and dismissal.
 */
#include "panel/diagnostics_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "app/shutdown.hpp"
#include "app/update_host.hpp"
#include "crashlog/crash_marker.hpp"
#include "fakes/platform/fake_updater.hpp"
#include "panel/update_commands.hpp"
#include "support/app_harness.hpp"
#include "support/wait.hpp"

namespace ombrel::panel {
namespace {

using app::testing::Harness;
using app::testing::HarnessOptions;

TEST(DiagnosticsCommands, AnInstalledUpdateRestartsThroughTheOrderlyShutdown) {
  platform::fakes::FakeUpdaterFeed feed;
  feed.offer(
      platform::AvailableUpdate{"0.1.44", "Faster fills.", "", "https://example.invalid/p.tar.gz", "s"});
  HarnessOptions options;
  // The factory has to be swapped in before the harness is built from these options. The feed is
  // declared first, so it outlives the harness that uses it.
  options.adjust = [&feed](app::Collaborators& c) { c.make_updater = feed.factory(); };
  Harness h(options);

  update::check_once(app::update_context(h.app));
  EXPECT_EQ(h.state()->panel.update_offer->version, "0.1.44");
  EXPECT_TRUE(install_update(h.app).has_value());
  // The restart is polled for, as it need not have been requested by the time install_update
  // returns.
  EXPECT_TRUE(ombrel::testing::eventually([&] { return h.shell.restart_requests() == 1; }));
  EXPECT_EQ(feed.installs().size(), 1U);
  EXPECT_GE(h.recorder->count("push_state"), 2U);
}

TEST(DiagnosticsCommands, AnInstallInProgressEndsAtTheQuit) {
  platform::fakes::FakeUpdaterFeed feed;
  feed.offer(platform::AvailableUpdate{"0.1.44", std::nullopt, "", "https://example.invalid/p.tar.gz", "s"});
  feed.hold_installs();
  HarnessOptions options;
  options.adjust = [&feed](app::Collaborators& c) { c.make_updater = feed.factory(); };
  Harness h(options);
  update::check_once(app::update_context(h.app));

  // The held install keeps its caller waiting, so it runs on its own thread while this one shuts
  // the app down.
  auto installing = std::async(std::launch::async, [&h] { return install_update(h.app); });
  // Without this wait the shutdown could come before the install had begun, and the test would not
  // cover an install in progress.
  ASSERT_TRUE(ombrel::testing::eventually([&] { return feed.installs().size() == 1; }));
  app::shutdown(h.app, app::ShutdownAction::Exit);
  if (installing.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Recorded as a failure without leaving the test: the install is released so that the `get`
    // below can return instead of blocking for good.
    ADD_FAILURE() << "the install went on past the quit";
    feed.release_installs();
  }
  EXPECT_EQ(installing.get(), std::unexpected(std::string(update::kUpdateInstallFailed)));
  EXPECT_EQ(h.shell.restart_requests(), 0);
}

TEST(DiagnosticsCommands, TheCrashCommandsUseTheWorkersDataDirectory) {
  Harness h;
  EXPECT_FALSE(get_last_crash(h.app).has_value());
  crashlog::write_marker(h.data.path(), "sidecar", "sidecar slot 0 died or stopped responding", {}, {});
  ASSERT_TRUE(get_last_crash(h.app).has_value());
  dismiss_last_crash(h.app);
  EXPECT_FALSE(get_last_crash(h.app).has_value());
  EXPECT_EQ(send_last_crash_report(h.app), std::unexpected(std::string("E_NO_CRASH_RECORDED")));
}

}  // namespace
}  // namespace ombrel::panel
