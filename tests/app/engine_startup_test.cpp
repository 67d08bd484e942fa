/*
 * Runs the whole engine start-up against a fake host whose interpreter follows a scripted plan:
 * read the pinned Chromium revision, install the browser if it is missing, then start slot zero
 * and ping it. The plan must be written before run_engine_startup, which reads it through the
 * interpreter it launches. Results are read back from the host's cards, errors and pool, from the
 * captured log and from the requests the fake engine recorded. Trouble with the browser leaves the
 * engine start untouched; a failed start or an unanswered ping sets the last error.
 */
#include "app/engine_startup.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/log/capture_sink.hpp"
#include "core/runtime/manual_clock.hpp"
#include "fakes/engine/fake_engine.hpp"
#include "fakes/engine/fake_host.hpp"
#include "sidecar/commands.hpp"
#include "sidecar/spawn.hpp"
#include "support/processes.hpp"
#include "support/scratch.hpp"
#include "support/wait.hpp"

namespace ombrel::app {

using namespace sidecar;
namespace {

using fakes::EngineScenario;
using fakes::Steps;

class EngineStartup : public ::testing::Test {
 protected:
  // Runs after the test body, when the host declared there and its pool are gone, so a child still
  // alive here was not ended with them.
  void TearDown() override {
    EXPECT_TRUE(ombrel::testing::no_children_left()) << "an engine outlived its pool";
  }
};

// Takes the pool's lock itself, so call it before the test holds a guard of its own. The count is
// checked first because an empty pool has no slot 0 to ask.
bool slot_zero_running(fakes::FakeEngineHost& host) {
  auto guard = host.pool()->lock();
  return !(guard.slot_count() == 0) && guard.slot(0).process() != nullptr;
}

TEST_F(EngineStartup, InstallsAMissingBrowserThenStartsAndPingsSlotZero) {
  log::ScopedCapture capture;
  fakes::FakeEngineHost host(2);
  fakes::FakeInterpreterInstall plan;
  // The progress bar follows a carriage return, not a newline, and its 50% must still be relayed
  // as 50. The text names no 100, yet the relay must end with it.
  plan.install_stdout = "Downloading Chromium 1187 - 164.6 MiB\r|■■■■      |  50% of 164.6 MiB\n";
  fakes::write_interpreter_plan(host.resources_root(), plan);

  run_engine_startup(host);

  const auto cards = host.cards();
  ASSERT_GE(cards.size(), 2u);
  EXPECT_EQ(cards.front(), first_run_card());
  EXPECT_FALSE(cards.back().has_value());
  EXPECT_EQ(host.relayed(), (std::vector<std::uint32_t>{50, 100}));
  EXPECT_FALSE(host.last_error());
  EXPECT_GE(host.pushes(), 2);
  for (const char* line :
       {"chromium 1187 is missing; first-run setup", "chromium installed", "engine sidecar ready"}) {
    EXPECT_TRUE(capture.sink().contains(line)) << line;
  }
  EXPECT_TRUE(capture.sink().contains("sidecar interpreter: " + host.resources_root().string() +
                                      "/sidecar/python/bin/python3"));

  // Declared after the host, so the lock is released before the host and its pool are destroyed.
  auto guard = host.pool()->lock();
  // A host built with 2 gets 3 slots, the extra one being the reserve; the next test builds it
  // with 0 and gets a single slot without a reserve.
  EXPECT_EQ(guard.slot_count(), 3u);
  EXPECT_TRUE(guard.reserve());
  EXPECT_EQ(guard.pool().free_flag(), host.free_flag());
  EXPECT_TRUE(host.free_flag()->load());
  ASSERT_TRUE(guard.slot(0).process());
  EXPECT_FALSE(guard.slot(1).process());
  EXPECT_EQ(guard.files().adapter, (host.resources_root() / "sidecar" / "adapter.py").string());
  EXPECT_EQ(guard.files().engine_dir, (host.resources_root() / "sidecar" / "engine").string());
  const auto requests = fakes::received_requests(profile_dir(host.data_dir(), 0));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["cmd"], "ping");
  // The ping carries its id and its command and nothing else.
  EXPECT_EQ(requests[0].size(), 2u);
}

TEST_F(EngineStartup, APresentBrowserIsNotInstalledAgainAndOneSlotKeepsNoReserve) {
  log::ScopedCapture capture;
  fakes::FakeEngineHost host(0);
  fakes::write_interpreter_plan(host.resources_root(), {});
  // The directory name must carry the revision the default plan reports, 1187, or the browser
  // would count as missing.
  std::filesystem::create_directories(host.data_dir() / "ms-playwright" / "chromium-1187");
  ombrel::testing::write_text(host.data_dir() / "ms-playwright" / "chromium-1187" / "INSTALLATION_COMPLETE",
                              "");

  run_engine_startup(host);

  EXPECT_TRUE(capture.sink().contains("chromium 1187 is present"));
  EXPECT_TRUE(host.cards().empty());
  EXPECT_TRUE(slot_zero_running(host));
  auto guard = host.pool()->lock();
  EXPECT_EQ(guard.slot_count(), 1u);
  EXPECT_FALSE(guard.reserve());
}

TEST_F(EngineStartup, AnUnreadableRevisionSkipsTheBrowserCheck) {
  struct Case {
    std::string revision;
    int exit;
    std::string warning;
  };
  // The first probe succeeds but prints only white space, which trims to nothing. The second
  // prints a usable number but exits with 1, so its output must not be used.
  const Case cases[] = {
      {" \n\t", 0, "could not read the pinned Chromium revision: empty Chromium revision"},
      {"1187", 1,
       "could not read the pinned Chromium revision: the bundled playwright did not report a Chromium "
       "revision"},
  };
  for (const auto& c : cases) {
    log::ScopedCapture capture;
    fakes::FakeEngineHost host(1);
    fakes::FakeInterpreterInstall plan;
    plan.revision = c.revision;
    plan.revision_exit = c.exit;
    fakes::write_interpreter_plan(host.resources_root(), plan);
    run_engine_startup(host);
    EXPECT_TRUE(capture.sink().contains(c.warning)) << c.warning;
    // Without a revision there is nothing to compare, so no setup card appears and the engine
    // starts as usual, with no error set.
    EXPECT_TRUE(host.cards().empty());
    EXPECT_TRUE(slot_zero_running(host));
    EXPECT_FALSE(host.last_error());
  }
}

TEST_F(EngineStartup, TheRevisionProbeTrimsItsOutput) {
  fakes::FakeEngineHost host;
  fakes::FakeInterpreterInstall plan;
  plan.revision = "  1187 \n";
  fakes::write_interpreter_plan(host.resources_root(), plan);
  const auto interpreter = (host.resources_root() / "sidecar/python/bin/python3").string();
  EXPECT_EQ(pinned_chromium_revision(interpreter, host.data_dir()), "1187");
  // An interpreter that cannot be launched has its own message, distinct from one that runs and
  // reports no revision.
  const auto missing = pinned_chromium_revision("/nonexistent/python3", host.data_dir());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "could not ask the bundled interpreter for the Chromium revision");
}

TEST_F(EngineStartup, AFailedInstallStillStartsTheEngine) {
  fakes::FakeEngineHost host(1);
  fakes::FakeInterpreterInstall plan;
  plan.install_stderr = "Error: ENOSPC: no space left on device\n";
  plan.install_completes = false;
  plan.install_exit = 1;
  fakes::write_interpreter_plan(host.resources_root(), plan);

  run_engine_startup(host);

  ASSERT_TRUE(host.card());
  // ENOSPC in the installer's error output is what turns the failure into the disk-full code. The
  // card stays up, no longer busy, while the last error remains empty because the engine itself
  // did start.
  EXPECT_EQ(host.card()->error_code, "E_SETUP_DISK_FULL");
  EXPECT_FALSE(host.card()->busy);
  EXPECT_TRUE(slot_zero_running(host));
  EXPECT_FALSE(host.last_error());
}

TEST_F(EngineStartup, OverridesThatLeadNowhereShowOnlyAsAFailedStart) {
  log::ScopedCapture capture;
  fakes::FakeEngineHost host(1);
  fakes::write_interpreter_plan(host.resources_root(), {});
  ::setenv("OMBREL_ADAPTER", "/nonexistent/adapter.py", 1);
  ::setenv("OMBREL_ENGINE_DIR", "/nonexistent/engine", 1);
  // The overrides live in the environment of the whole process, so they are set just before this
  // call and removed right after it, before later tests can see them.
  run_engine_startup(host);
  ::unsetenv("OMBREL_ADAPTER");
  ::unsetenv("OMBREL_ENGINE_DIR");

  EXPECT_EQ(host.last_error(), "E_ENGINE_UNAVAILABLE");
  EXPECT_TRUE(
      capture.sink().contains("engine sidecar failed to start: the engine sidecar exited during start-up"));
  EXPECT_TRUE(capture.sink().contains("sidecar adapter: /nonexistent/adapter.py"));
  EXPECT_TRUE(capture.sink().contains("engine directory: /nonexistent/engine"));
  EXPECT_FALSE(slot_zero_running(host));
}

TEST_F(EngineStartup, OnlyAPongOrResultWithThePingsIdAnswersThePing) {
  struct Case {
    Steps answer;
    bool ready;
  };
  // A null result still counts as an answer. In the second case two pongs carry the wrong id and
  // an error is no answer either; the touched file tells the test that all three have been sent.
  const Case cases[] = {
      {Steps().result(nullptr), true},
      {Steps()
           .event({{"id", ""}, {"type", "pong"}})
           .event({{"id", "other"}, {"type", "pong"}})
           .error("E_X")
           .touch("pinged"),
       false},
  };
  for (const auto& c : cases) {
    log::ScopedCapture capture;
    core::ManualClock clock;
    fakes::FakeEngineHost host(1, clock);
    fakes::write_interpreter_plan(host.resources_root(), {});
    // With the browser in place the run skips the setup and goes on to the ping.
    std::filesystem::create_directories(host.data_dir() / "ms-playwright" / "chromium-1187");
    ombrel::testing::write_text(host.data_dir() / "ms-playwright" / "chromium-1187" / "INSTALLATION_COMPLETE",
                                "");
    EngineScenario().on("ping", c.answer).write_to(profile_dir(host.data_dir(), 0));

    // Start-up blocks while it waits for the answer, so it needs its own thread while the test
    // moves the clock.
    std::jthread start([&] { run_engine_startup(host); });
    if (!c.ready) {
      ASSERT_TRUE(ombrel::testing::eventually(
          [&] { return std::filesystem::exists(profile_dir(host.data_dir(), 0) / "pinged"); }));
      // Advance only once start-up is parked on the clock: time moved before its deadline is set
      // would be lost, and as nothing else moves this clock, the join below could wait forever.
      ASSERT_TRUE(clock.wait_for_parked(1));
      clock.advance(budget::kPing);
    }
    start.join();
    EXPECT_EQ(capture.sink().contains("engine sidecar ready"), c.ready);
    if (!c.ready) {
      EXPECT_TRUE(capture.sink().contains(
          "engine sidecar failed to start: the engine sidecar did not answer a ping"));
      EXPECT_EQ(host.last_error(), "E_ENGINE_UNAVAILABLE");
    }
  }
}

}  // namespace
}  // namespace ombrel::app
