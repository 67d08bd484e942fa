/*
 * Drives the application's shutdown from its first log line to the exit or restart it asks of the
 * shell, with engines running as child processes. The shutdown tells the engines to close, kills
 * those that outlast the deadline, waits a bounded time for busy locks, pairings and tokens, then
 * calls the shell; a watchdog forces the end if the shell does not act. Where a deadline matters
 * the tests use a manual clock, so they run the shutdown on a second thread, wait until it is
 * parked and only then move the time. The last tests feed shell events to the handler that leads
 * into the same shutdown.
 */
#include "app/shutdown.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "core/log/capture_sink.hpp"
#include "sidecar/spawn.hpp"
#include "support/app_harness.hpp"
#include "support/processes.hpp"
#include "support/wait.hpp"
#include "worker/pairing/give_back.hpp"
#include "worker/pairing/pairing_turn.hpp"

namespace ombrel::app {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::HarnessOptions;

// Searches the requests recorded under the engine's profile, which can still be read after the
// engine has ended. The whole JSON object is compared, so a different id or an extra field would
// not count.
bool got_shutdown_line(const Harness& h, std::size_t slot) {
  for (const auto& request : fakes::received_requests(h.engines.profile(slot))) {
    if (request == nlohmann::json{{"id", "bye"}, {"cmd", "shutdown"}}) return true;
  }
  return false;
}

// Holds the pool lock until the last start is done. A failed ASSERT leaves only this helper, and
// the calling test goes on.
void start_engines(Harness& h, std::size_t count) {
  auto pool = h.engines.pool()->lock();
  for (std::size_t slot = 0; slot < count; ++slot) ASSERT_TRUE(sidecar::spawn_slot(pool, slot));
}

// Keeps the messages of three exact log targets, in order, so that the tests can compare the full
// sequence without lines from other modules getting in.
std::vector<std::string> lib_lines(const log::CaptureSink& sink) {
  std::vector<std::string> lines;
  for (const auto& record : sink.records()) {
    if (record.target == "ombrel_worker_lib" || record.target == "ombrel_worker_lib::sidecar" ||
        record.target == "ombrel_worker_lib::awake") {
      lines.push_back(record.message);
    }
  }
  return lines;
}

// On the test's clock, the engines' deadline passes only when the test moves it: an engine that obeys has
// all the time a busy machine needs to end, and is never killed for being slow.
HarnessOptions on_the_test_clock() {
  HarnessOptions options;
  options.manual_clock = true;
  return options;
}

TEST(Shutdown, QuitTellsEveryEngineAndExitsWithStatusZero) {
  Harness h(on_the_test_clock());
  start_engines(h, 2);
  h.app->keep_awake_guard->with([](awake::KeepAwake& guard) {
    guard.wanted = true;
    guard.busy = true;
    awake::apply(guard);
  });
  // Proves that the hold was taken; otherwise the count of 0 after the shutdown would say nothing.
  ASSERT_EQ(h.power.counts().held, 1);

  // Capturing starts after the engines are up, so the list holds only what the shutdown logs.
  log::ScopedCapture capture;
  shutdown(h.app, ShutdownAction::Exit);

  EXPECT_TRUE(got_shutdown_line(h, 0));
  EXPECT_TRUE(got_shutdown_line(h, 1));
  EXPECT_EQ(lib_lines(capture.sink()), (std::vector<std::string>{"shutting down: closing every held browser",
                                                                 "keep-awake off", "shutdown complete"}));
  EXPECT_EQ(h.shell.exit_requests(), (std::vector<std::int32_t>{0}));
  EXPECT_EQ(h.shell.restart_requests(), 0);
  EXPECT_TRUE(h.app->quitting.load());
  EXPECT_TRUE(h.state()->run.shutting_down);
  EXPECT_EQ(h.power.counts().held, 0);
  {
    auto pool = h.engines.pool()->lock();
    for (std::size_t slot = 0; slot < pool.slot_count(); ++slot)
      EXPECT_EQ(pool.slot(slot).process(), nullptr);
  }
  EXPECT_TRUE(ombrel::testing::no_children_left());
  EXPECT_TRUE(h.shell.thread_violations().empty());
}

TEST(Shutdown, AnEngineThatIgnoresTheLineIsKilledAtTheDeadline) {
  Harness h(on_the_test_clock());
  h.engines.script(1, fakes::EngineScenario().on("shutdown", fakes::Steps().hang()));
  start_engines(h, 2);
  // Read from the start record while the engine is up, so its end can be watched by pid without
  // asking the pool.
  const pid_t obeys = fakes::engine_start_record(h.engines.profile(0))["pid"].get<pid_t>();
  log::ScopedCapture capture;
  // On its own thread, because the shutdown waits for a clock that this thread has to move.
  auto closing = std::async(std::launch::async, [&] { shutdown(h.app, ShutdownAction::Exit); });
  // The deadline passes once the engine that obeys has ended and the other has its line.
  const bool settled = ombrel::testing::eventually(
      [&] { return ombrel::testing::has_ended(obeys) && got_shutdown_line(h, 1); });
  // Moved before the assertion on purpose: if that fails, the test returns and the destructor of
  // the async future waits for the shutdown, which would never end on a clock standing still.
  h.manual.advance(testing::short_timings().engine_exit_wait);
  ASSERT_TRUE(settled);
  ASSERT_EQ(closing.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(got_shutdown_line(h, 0));
  EXPECT_TRUE(got_shutdown_line(h, 1));
  EXPECT_EQ(lib_lines(capture.sink()),
            (std::vector<std::string>{"shutting down: closing every held browser",
                                      "a sidecar did not exit by the shutdown deadline; killing it",
                                      "shutdown complete"}));
  EXPECT_EQ(h.shell.exit_requests(), (std::vector<std::int32_t>{0}));
  EXPECT_TRUE(ombrel::testing::no_children_left());
}

TEST(Shutdown, ALentEngineIsMarkedKilledAndAHeldOneLosesItsTag) {
  Harness h;
  start_engines(h, 2);
  // Slot 0 is now out on loan while slot 1 stays in the pool with a tag, so one shutdown meets
  // both kinds.
  auto loan = sidecar::acquire_slot(h.engines.pool(), 0);
  ASSERT_TRUE(loan.has_value());
  {
    auto pool = h.engines.pool()->lock();
    pool.tag_slot(1, "pick-7");
  }
  shutdown(h.app, ShutdownAction::Exit);
  // A lent engine gets no line of its own; it is only marked, and the mark takes effect when the
  // loan returns.
  EXPECT_FALSE(got_shutdown_line(h, 0));
  EXPECT_TRUE(got_shutdown_line(h, 1));
  {
    auto pool = h.engines.pool()->lock();
    EXPECT_TRUE(pool.slot(0).killed());
    EXPECT_FALSE(pool.slot(1).holder().has_value());
  }
  // The loan comes back: the pool kills its engine instead of keeping it.
  sidecar::give_back(*loan);
  // Ends the loan before the pool is looked at again.
  loan.reset();
  {
    auto pool = h.engines.pool()->lock();
    EXPECT_EQ(pool.slot(0).process(), nullptr);
  }
  EXPECT_TRUE(ombrel::testing::no_children_left());
}

TEST(Shutdown, RunsOnceWhoeverStartsIt) {
  Harness h;
  log::ScopedCapture capture;
  shutdown(h.app, ShutdownAction::Exit);
  // The second call asks for something else, to show that the first action stands: one exit and no
  // restart.
  shutdown(h.app, ShutdownAction::Restart);
  EXPECT_EQ(
      std::ranges::count(lib_lines(capture.sink()), std::string("shutting down: closing every held browser")),
      1);
  EXPECT_EQ(h.shell.exit_requests(), (std::vector<std::int32_t>{0}));
  EXPECT_EQ(h.shell.restart_requests(), 0);
}

TEST(Shutdown, BusyLocksDelayItBoundedly) {
  Harness h;
  start_engines(h, 1);
  log::ScopedCapture capture;
  {
    // Both locks held by stuck tasks: the flag is not set (silently), no engine is told, and whether a device
    // is left to give back can't be known.
    auto state = h.app->worker_state->lock();
    auto pool = h.engines.pool()->lock();
    std::jthread routine([&] { shutdown(h.app, ShutdownAction::Exit); });
    // Joined while both locks are still held, so the shutdown has to give up on them by itself
    // rather than get them late.
    routine.join();
  }
  // Read after the locks are free again: the flag is not set afterwards either.
  EXPECT_FALSE(h.state()->run.shutting_down);
  EXPECT_FALSE(got_shutdown_line(h, 0));
  EXPECT_EQ(lib_lines(capture.sink()),
            (std::vector<std::string>{
                "shutting down: closing every held browser",
                "shutdown: the sidecar pool stayed busy for 2s; exiting anyway",
                "shutdown: the worker state stayed locked; whether a device is left to give back is unknown",
                "shutdown complete"}));
  EXPECT_EQ(h.shell.exit_requests(), (std::vector<std::int32_t>{0}));
}

TEST(Shutdown, AnEngineStartingUnderThePoolLockDoesNotHoldItUp) {
  HarnessOptions options;
  // Room for a loaded machine to end the start; a start that kept the lock would still outlast it.
  options.timings.shutdown_lock_wait = std::chrono::seconds(10);
  Harness h(options);
  // The engine leaves a file and then hangs, so the test can tell that the start is under way
  // although it never completes.
  h.engines.script(0, fakes::EngineScenario().startup(fakes::Steps().touch("started").hang()));
  std::expected<void, std::string> started;
  std::jthread starter([&] {
    auto pool = h.engines.pool()->lock();
    started = sidecar::spawn_slot(pool, 0);  // never says "ready": up to 60 s under the lock
  });
  ASSERT_TRUE(
      ombrel::testing::eventually([&] { return std::filesystem::exists(h.engines.profile(0) / "started"); }));

  log::ScopedCapture capture;
  shutdown(h.app, ShutdownAction::Exit);
  // The starter writes its result just before it ends, so it must be joined before that result is
  // read.
  starter.join();
  EXPECT_EQ(lib_lines(capture.sink()),
            (std::vector<std::string>{"shutting down: closing every held browser", "shutdown complete"}));
  // The start ended because of the shutdown and not through its own time limit, and the log above
  // has no line about a busy pool.
  EXPECT_EQ(started, std::unexpected(std::string("the worker is shutting down")));
  EXPECT_TRUE(ombrel::testing::no_children_left());
}

// The shutdown waits, up to its bound, for a pair command under way to end (it may register a device) and
// for the token of a device given back to be kept for the next start's revoke; past the bound it says what
// is left, and still exits well before the watchdog.
TEST(Shutdown, WaitsBoundedlyForAPairingUnderWayAndTheTokenOfADeviceGivenBack) {
  enum class Left { APairing, AToken };
  // Four runs: each thing that can be left, once finished in time and once not.
  for (const Left left : {Left::APairing, Left::AToken}) {
    for (const bool in_time : {true, false}) {
      SCOPED_TRACE(left == Left::APairing ? "a pairing under way" : "a token given back");
      SCOPED_TRACE(in_time ? "done in time" : "never done");
      Harness h(on_the_test_clock());
      log::ScopedCapture capture;
      {
        auto services = std::make_shared<api::ApiServices>();
        // The keychain and its wait use the harness's clock too, so no real time decides whether
        // the token is kept.
        services->clock = &h.clock();
        services->keychain =
            std::make_shared<keychain::Keychain>(h.store, h.clock(), std::string(identity::kAppIdentifier),
                                                 ombrel::testing::keychain_wait(h.clock()));
        h.state()->api.services = std::move(services);
      }
      // The pairing counts as under way for as long as this object lives; the optional lets the
      // test end it at a chosen moment.
      std::optional<worker::PairingUnderWay> pairing;
      if (left == Left::APairing) {
        pairing.emplace(*h.app->worker_state);
      } else {
        h.store->hang("set");
        worker::owe_give_back(*h.state(), "dt-given-back", {"dev-7", "acct-1"}, "a test gives it back");
        // The write of the token must already be stuck when the shutdown starts, or it might
        // finish first and leave nothing to wait for.
        ASSERT_TRUE(h.store->wait_for_blocked(1));
      }
      auto closing = std::async(std::launch::async, [&] { shutdown(h.app, ShutdownAction::Exit); });
      // The watchdog and the wait.
      ASSERT_TRUE(h.manual.wait_for_parked(2));
      // Background work is told to stop while the shutdown is still waiting, not after it.
      EXPECT_TRUE(h.app->quit_stop.stop_requested());
      EXPECT_NE(closing.wait_for(200ms), std::future_status::ready) << "the shutdown did not wait";
      if (in_time) {
        // Both ways of finishing are used whichever case runs; resetting an empty optional does
        // nothing.
        pairing.reset();
        h.store->release();
      } else {
        // Just the length of this wait, which must stay below the watchdog's limit: the last check
        // of the loop fails if the watchdog fired.
        h.manual.advance(h.app->timings().give_back_wait);
      }
      ASSERT_EQ(closing.wait_for(20s), std::future_status::ready);
      EXPECT_EQ(h.shell.exit_requests(), (std::vector<std::int32_t>{0}));
      // Each message belongs to one case. With a token left and never taken, this one is absent
      // and the next is present.
      EXPECT_EQ(capture.sink().contains("shutdown: a pairing did not end in time"),
                !in_time && left == Left::APairing);
      EXPECT_EQ(capture.sink().contains("the keychain did not take the token of device dev-7 in time"),
                !in_time && left == Left::AToken);
      EXPECT_FALSE(capture.sink().contains("shutdown watchdog fired"));
    }
  }
}

TEST(Shutdown, RestartAsksTheShellToRestart) {
  Harness h;
  shutdown(h.app, ShutdownAction::Restart);
  EXPECT_EQ(h.shell.restart_requests(), 1);
  EXPECT_TRUE(h.shell.exit_requests().empty());
}

TEST(ShutdownWatchdog, ForcesTheExitOrRestartWhenTheShutdownHangs) {
  for (const auto action : {ShutdownAction::Exit, ShutdownAction::Restart}) {
    HarnessOptions options;
    options.manual_clock = true;
    options.engine_slots = 0;
    Harness h(options);
    log::ScopedCapture capture;
    // The shell never ends its loop (nobody runs it): only the watchdog can end the process.
    shutdown(h.app, action);
    // One parked waiter is the watchdog: the shutdown itself has returned, having no engines to
    // wait for.
    ASSERT_TRUE(h.manual.wait_for_parked(1));
    // One millisecond short of the limit: 9999 ms must do nothing, and the next step makes it
    // 10000 ms, the 10 s in the message.
    h.manual.advance(9999ms);
    EXPECT_TRUE(h.process.exits().empty());
    h.manual.advance(1ms);
    ASSERT_TRUE(ombrel::testing::eventually(
        [&] { return !h.process.exits().empty() || !h.process.restarts().empty(); }));
    EXPECT_TRUE(capture.sink().contains(
        fmt::format("shutdown watchdog fired after 10s; forcing {}", debug_text(action))));
    if (action == ShutdownAction::Exit) {
      EXPECT_EQ(h.process.exits(), (std::vector<int>{0}));
    } else {
      ASSERT_EQ(h.process.restarts().size(), 1U);
      // A forced restart passes on the arguments this process was started with.
      EXPECT_EQ(h.process.restarts()[0].arguments, h.shell.process_environment().arguments);
    }
  }
}

TEST(RunEvents, ExitRequestsBecomeTheShutdownUntilQuitting) {
  // held_back tells whether the handler stopped the request from ending the loop. Code 3 is held
  // back and the shutdown then asks for status 0, while the restart code passes at once and still
  // leads to one restart request.
  struct Case {
    const char* what;
    std::optional<std::int32_t> code;
    bool held_back;
    int exits;
    int restarts;
  } const cases[] = {
      {"no code", std::nullopt, true, 1, 0},
      {"code 0", 0, true, 1, 0},
      {"code 3", 3, true, 1, 0},
      {"the restart code", platform::kRestartExitCode, false, 0, 1},
  };
  for (const auto& c : cases) {
    HarnessOptions options;
    options.engine_slots = 0;
    Harness h(options);
    platform::RunEvent event{platform::ExitRequested{c.code}};
    platform::ShellHandlers handlers;
    handlers.on_run_event = [&](platform::RunEvent& e) { on_run_event(h.app, e); };
    h.shell.install(std::move(handlers));
    h.shell.fire(event);
    // Checked straight after the event, since the shell needs the answer when the handler returns;
    // the requests that follow arrive later and are polled for.
    EXPECT_EQ(std::get<platform::ExitRequested>(event).held_back(), c.held_back) << c.what;
    // The routine runs on its own thread and asks the shell after it marks the worker quitting.
    ASSERT_TRUE(ombrel::testing::eventually([&] {
      const bool asked = !h.shell.exit_requests().empty() || h.shell.restart_requests() > 0;
      return h.app->quitting.load() && asked;
    })) << c.what;
    EXPECT_EQ(static_cast<int>(h.shell.exit_requests().size()), c.exits) << c.what;
    EXPECT_EQ(h.shell.restart_requests(), c.restarts) << c.what;
    // The routine's own exit request comes back and goes through.
    platform::RunEvent again{platform::ExitRequested{0}};
    // By now the application is quitting, so the same kind of event that was held back before is
    // let through.
    h.shell.fire(again);
    EXPECT_FALSE(std::get<platform::ExitRequested>(again).held_back()) << c.what;
  }
}

TEST(RunEvents, TheExitEventIsLoggedOnlyWhenTheSystemEndsUs) {
  HarnessOptions options;
  options.engine_slots = 0;
  Harness h(options);
  log::ScopedCapture capture;
  platform::RunEvent exit{platform::Exit{0}};
  on_run_event(h.app, exit);
  EXPECT_TRUE(capture.sink().contains("system quit: exiting now; sidecars close on stdin EOF"));
  capture.sink().clear();
  // With the flag set the exit is one the application asked for, and the same event must leave no
  // line.
  h.app->quitting = true;
  on_run_event(h.app, exit);
  EXPECT_TRUE(capture.sink().records().empty());
}

TEST(RunEvents, ReopenShowsThePanelOnScreenAndFocused) {
  HarnessOptions options;
  options.engine_slots = 0;
  Harness h(options);
  auto& panel = h.panel();
  panel.state.monitor = platform::Monitor{"screen", {{0, 0}, {1440, 900}}, {{0, 25}, {1440, 875}}, 1.0};
  // Partly off the left edge. The panel is moved to x = 8, a small margin inside the screen, while
  // y = 200 already fits and is kept.
  panel.state.position = {-100, 200};
  platform::RunEvent reopen{platform::Reopen{}};
  on_run_event(h.app, reopen);
  EXPECT_TRUE(panel.state.visible);
  EXPECT_TRUE(panel.state.focused);
  EXPECT_EQ(panel.state.position, (platform::PhysicalPosition{8, 200}));
  // The order counts as well: the panel is sized, shown, moved and focused last.
  EXPECT_EQ(panel.calls,
            (std::vector<std::string>{"set_inner_size(360x640)", "show", "set_position(8,200)", "focus"}));
  // Without its main window the event must simply pass.
  h.shell.remove_window("main");
  on_run_event(h.app, reopen);  // nothing to show
}

}  // namespace
}  // namespace ombrel::app
