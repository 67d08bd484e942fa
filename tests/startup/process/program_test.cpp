// The real program, started as a person would start it: on a virtual display and a private session bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>

#include "core/process/child.hpp"
#include "fakes/platform/bus_peer.hpp"
#include "platform/sni/status_notifier_item.hpp"
#include "support/paint_watch.hpp"
#include "support/scratch.hpp"
#include "support/wait.hpp"
#include "worker_program.hpp"

namespace ombrel {
namespace {

using namespace std::chrono_literals;

using ombrel::testing::expect_orderly_shutdown;
using ombrel::testing::worker_command;
using ombrel::testing::worker_data_dir;
using ombrel::testing::worker_log;
using ombrel::testing::worker_logged;

core::Child start(const std::filesystem::path& home, std::initializer_list<std::string> args = {}) {
  return ombrel::testing::start_worker(worker_command(home, args));
}

// The panel's show or its window gave up waiting for the page to draw.
bool gave_up_on_the_page(const std::filesystem::path& home) {
  return worker_logged(home, "showing the panel anyway") || worker_logged(home, "drew no frame");
}

platform::Result<platform::GVariantPtr> reply_of(
    std::future<platform::Result<platform::GVariantPtr>> pending) {
  if (pending.wait_for(60s) != std::future_status::ready) return platform::failure("no reply in time");
  return pending.get();
}

TEST(Program, StartsUnpairedAndShutsDownInOrderWhenAskedToEnd) {
  ombrel::testing::ScratchDir home;
  core::Child worker = start(home.path());
  // The engine start-up is the first task set-up starts.
  ASSERT_TRUE(ombrel::testing::while_running(
      worker, home.path(), [&] { return worker_logged(home.path(), "sidecar interpreter:"); }, 90s));

  // A second start shows the running one's panel and ends, before any start-up work of its own: the
  // snapshot sweep would remove this two-day-old folder.
  const auto stale = worker_data_dir(home.path()) / "shots" / "stale-snapshot";
  std::filesystem::create_directories(stale);
  std::filesystem::last_write_time(stale, std::filesystem::file_time_type::clock::now() - 48h);
  core::Child second = start(home.path());
  const auto second_status = second.wait_for(60s);
  ASSERT_TRUE(second_status && second_status->has_value());
  EXPECT_EQ((*second_status)->code, 0);
  EXPECT_FALSE(worker.try_wait()->has_value());
  EXPECT_TRUE(std::filesystem::exists(stale)) << "the second start swept the data directory";

  ombrel::testing::stop_in_order(worker, home.path());
}

// An unpaired start shows the panel: from the first moment it stands on the screen to well after, the screen
// shows it drawn, as tall as the box its page draws. On a fresh computer, and again on the next start.
TEST(Program, ThePanelComesIntoViewDrawnOnAFirstAndASecondStart) {
  ombrel::testing::ScratchDir home;
  for (const std::string start : {"first", "second"}) {
    std::string output;
    const auto frames = ombrel::testing::watch_start(worker_command(home.path()), 1500ms, 120s, &output);
    ASSERT_TRUE(frames.has_value()) << "the " << start << " start: " << output;
    EXPECT_TRUE(frames->always_drawn()) << "the " << start << " start: " << frames->line;
    EXPECT_EQ(frames->cut, 0) << "the " << start << " start: " << frames->line;
    EXPECT_FALSE(gave_up_on_the_page(home.path())) << worker_log(home.path());
  }
}

// Where a compositor runs, the panel is a transparent window: it is mapped fully transparent, and made opaque
// once its page has drawn.
TEST(Program, ThePanelComesIntoViewDrawnWhereACompositorRuns) {
  ombrel::testing::Compositor compositor;
  ASSERT_TRUE(compositor.running()) << "xcompmgr did not start";
  ombrel::testing::ScratchDir home;
  std::string output;
  const auto frames = ombrel::testing::watch_start(worker_command(home.path()), 1500ms, 120s, &output);
  ASSERT_TRUE(frames.has_value()) << output;
  EXPECT_TRUE(frames->always_drawn()) << frames->line;
  EXPECT_EQ(frames->cut, 0) << frames->line;
  EXPECT_FALSE(gave_up_on_the_page(home.path())) << worker_log(home.path());
}

TEST(Program, QuitsInOrderWhenQuitIsChosenInTheTrayMenu) {
  // The desktop's tray host, there before the worker starts.
  platform::testing::BusPeer host;
  host.start_watcher();
  ombrel::testing::ScratchDir home;
  core::Child worker = start(home.path());
  ASSERT_TRUE(ombrel::testing::while_running(
      worker, home.path(), [&] { return !host.registered_items().empty(); }, 90s));
  const std::string item = host.registered_items().front();

  auto layout =
      reply_of(host.call(item, platform::kStatusNotifierMenuPath, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0))));
  ASSERT_TRUE(layout.has_value()) << layout.error();
  const int quit = platform::testing::menu_id_of(*layout, "Quit Ombrel Worker");
  ASSERT_GT(quit, 0);
  ASSERT_TRUE(reply_of(host.call(item, platform::kStatusNotifierMenuPath, "com.canonical.dbusmenu", "Event",
                                 g_variant_new("(isvu)", quit, "clicked", g_variant_new_int32(0), 0u)))
                  .has_value());

  const auto status = worker.wait_for(60s);
  ASSERT_TRUE(status && status->has_value());
  EXPECT_EQ((*status)->code, 0);
  expect_orderly_shutdown(home.path());
}

TEST(Program, UninstallCleanUpExitsWithoutCreatingAnything) {
  ombrel::testing::ScratchDir home;
  core::Child cleanup = start(home.path(), {"--uninstall-cleanup"});
  const auto status = cleanup.wait_for(60s);
  ASSERT_TRUE(status && status->has_value());
  EXPECT_EQ((*status)->code, 0);
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

// Run from a session whose bus can't be reached (a display but no bus to autolaunch), the clean-up has no
// keychain to clear: that is no failure to report.
TEST(Program, UninstallCleanUpIsSilentWhenTheKeychainCannotBeReached) {
  ombrel::testing::ScratchDir home;
  core::Command command(ombrel::testing::kWorkerProgram.string());
  command.arg("--uninstall-cleanup");
  command.env("HOME", home.path().string())
      .env_remove("XDG_DATA_HOME")
      .env("DISPLAY", ":4242")
      .env_remove("DBUS_SESSION_BUS_ADDRESS");
  command.set_stdin(core::Stdio::Null).set_stdout(core::Stdio::Null).set_stderr(core::Stdio::Pipe);
  auto cleanup = core::Child::spawn(command);
  ASSERT_TRUE(cleanup.has_value()) << cleanup.error().message;
  const core::UniqueFd errors = cleanup->take_stderr();
  std::string written;
  std::array<char, 4096> chunk{};
  for (ssize_t got; (got = ::read(errors.get(), chunk.data(), chunk.size())) > 0;)
    written.append(chunk.data(), got);
  const auto status = cleanup->wait_for(60s);
  ASSERT_TRUE(status && status->has_value());
  EXPECT_EQ((*status)->code, 0);
  EXPECT_EQ(written, "");
}

}  // namespace
}  // namespace ombrel
