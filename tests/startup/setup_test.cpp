/*
 * Checks the part of start-up that runs once the app object exists: the tray, the panel and the
 * background tasks, the saved panel position, old pairing notices, and a keychain that answers
 * late. A Harness, or a bare fake shell, takes the place of the desktop and records what was asked
 * of it. The late-answer tests share one path: timed_out_read() lets a blocked keychain read run
 * into its time limit, the test releases the store, and startup_check() receives the pending read.
 * The reader must be parked on the manual clock before the clock is advanced, and the store must
 * be released before the late answer can arrive.
 */
#include "startup/setup.hpp"

#include <gtest/gtest.h>

#include "app/panel_reveal.hpp"
#include "core/files/files.hpp"
#include "core/log/capture_sink.hpp"
#include "support/app_harness.hpp"
#include "support/wait.hpp"
#include "worker/pairing/give_back.hpp"
#include "worker/pairing/unpair_record.hpp"

namespace ombrel::startup {
namespace {

using namespace std::chrono_literals;
using app::testing::Harness;
using app::testing::HarnessOptions;

// Clearing the token is what makes the start unpaired; paired() differs only in keeping the token
// the harness options come with. Neither has engine slots, so these tests start no engine
// processes.
HarnessOptions unpaired() {
  HarnessOptions o;
  o.engine_slots = 0;
  o.device_token.reset();
  return o;
}

HarnessOptions paired() {
  HarnessOptions o;
  o.engine_slots = 0;
  return o;
}

// Each monitor gives its full bounds, then its work area, as origin and size. The work area here
// runs from y 25 to 900, which leaves a 25 pixel strip at the top that belongs to the monitor but
// is no place for the panel.
const platform::Monitor kScreen{"screen", {{0, 0}, {1440, 900}}, {{0, 25}, {1440, 875}}, 1.0};
// Joins the first monitor at x 1440 and ends at 1440 + 1920 = 3360. Its work area stops 40 pixels
// above the bottom edge.
const platform::Monitor kSecond{"second", {{1440, 0}, {1920, 1080}}, {{1440, 0}, {1920, 1040}}, 1.0};

// The whole list is compared, so a task that is added, dropped or moved in setup() fails here
// until the list is changed with it. The lock key check comes last and belongs to a paired start.
TEST(Setup, StartsTheLongLivedTasksInOrderAndTheLockKeyCheckWhenPaired) {
  Harness h(paired());
  ASSERT_TRUE(setup(h.app, std::nullopt, std::nullopt));
  EXPECT_EQ(
      h.runtime.task_names(),
      (std::vector<std::string>{"engine-start", "session-refresh", "heartbeat", "update-check",
                                "queue-puller", "decision-poll", "ack-task", "hold-runner", "handoff-runner",
                                "needs-you", "tray-refresh", "give-back", "lock-key-check"}));
  // The task's name is there as soon as setup() returns, but its body runs on its own time, so the
  // recorded call has to be waited for.
  ASSERT_TRUE(ombrel::testing::eventually([&] { return h.recorder->count("task lock_key_check") == 1; }));
  // The pairing screen is not shown on a paired start.
  EXPECT_FALSE(h.panel().state.visible);
  ASSERT_NE(h.shell.tray("ombrel"), nullptr);
}

TEST(Setup, AnUnpairedStartShowsThePairingScreenOnceDrawnAndStartsTheStartupCheck) {
  HarnessOptions options = unpaired();
  // Holds the page back as not yet drawn, so that the test decides when the panel may appear by
  // calling panel_page_drew() itself.
  options.page_drawn = false;
  Harness h(options);
  h.panel().state.monitor = kScreen;
  // A 360x640 panel at this spot would run off the screen to the right and below. It is expected 8
  // pixels inside the work area's corner instead: 1440 - 360 - 8 = 1072 across and 900 - 640 - 8 =
  // 252 down.
  h.panel().state.position = {1400, 700};
  ASSERT_TRUE(setup(h.app, std::nullopt, std::nullopt));
  // The startup check takes the last place, which the lock key check has on a paired start; the
  // two are not started together.
  EXPECT_EQ(h.runtime.task_names().back(), "startup-check");
  EXPECT_EQ(std::ranges::count(h.runtime.task_names(), std::string("lock-key-check")), 0);
  // Not before the page has drawn the pairing screen.
  EXPECT_TRUE(h.panel().calls.empty());
  app::panel_page_drew(h.app);
  // The order counts as well: the panel gets its size before it is shown, and the focus comes
  // last, when it already stands in its final place.
  EXPECT_EQ(h.panel().calls,
            (std::vector<std::string>{"set_inner_size(360x640)", "show", "set_position(1072,252)", "focus"}));
  EXPECT_TRUE(h.panel().state.focused);
}

TEST(Setup, FailsWhenTheTrayCanNotBeCreated) {
  Harness h(paired());
  h.shell.fail_tray_creation("no status notifier host");
  const auto result = setup(h.app, std::nullopt, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "no status notifier host");
  // No task was started, so the tray has to come before the tasks in setup(): a failed set-up then
  // leaves nothing running behind the error it returns.
  EXPECT_TRUE(h.runtime.task_names().empty());
}

TEST(Setup, RestoresTheSavedPositionOnlyOnACurrentWorkArea) {
  // `moved` expects exactly one call, to the saved point unchanged; `logged` expects the line
  // about a position off every monitor. Both are false without a saved position, since having none
  // is no reason for a warning. The edges are half open: (0, 25) is the first point inside the
  // work area, while x 3360 is already one past the second monitor's last column.
  struct Case {
    const char* what;
    std::optional<config::PanelPosition> saved;
    bool moved;
    bool logged;
  } const cases[] = {
      {"on the work area's top left corner", config::PanelPosition{0, 25}, true, false},
      {"on the second monitor", config::PanelPosition{2000, 500}, true, false},
      {"on the right edge of the second", config::PanelPosition{3360, 500}, false, true},
      {"in the menu bar strip", config::PanelPosition{100, 10}, false, true},
      {"on a monitor that is gone", config::PanelPosition{-2400, 310}, false, true},
      {"no saved position", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    platform::fakes::FakeWindowShell shell;
    shell.add_window("main");
    shell.set_monitors({kScreen, kSecond});
    log::ScopedCapture capture;
    restore_panel_position(shell, c.saved);
    const auto& calls = shell.window("main")->calls;
    EXPECT_EQ(!calls.empty(), c.moved) << c.what;
    if (c.moved) {
      EXPECT_EQ(calls,
                (std::vector<std::string>{fmt::format("set_position({},{})", c.saved->x, c.saved->y)}));
    }
    // Without a saved position the text is built with (0, 0), just to have a line to look for;
    // that case expects not to find it.
    EXPECT_EQ(capture.sink().contains(fmt::format(
                  "saved panel position ({}, {}) is off every current monitor; keeping the default",
                  c.saved ? c.saved->x : 0, c.saved ? c.saved->y : 0)),
              c.logged)
        << c.what;
  }
  // Monitors that can't be listed: nothing is restored, nothing logged.
  platform::fakes::FakeWindowShell shell;
  shell.add_window("main");
  shell.fail_monitors(true);
  log::ScopedCapture capture;
  // The same position is restored in the first case of the table, so only the failed monitor list
  // can hold it back here.
  restore_panel_position(shell, config::PanelPosition{0, 25});
  EXPECT_TRUE(shell.window("main")->calls.empty());
  EXPECT_TRUE(capture.sink().records().empty());
}

worker::NoticeDraft pairing_lost() {
  return {.kind = worker::NoticeKind::PairingLost,
          .severity = worker::NoticeSeverity::NeedsYou,
          .title = "Pairing lost"};
}

// The unpaired round is the counter-check: the same three notices must survive it untouched,
// because a lost pairing is still the truth there.
TEST(Setup, APairedStartSettlesPairingLostNotices) {
  for (const bool is_paired : {true, false}) {
    Harness h(is_paired ? paired() : unpaired());
    const auto notices_file = h.data.path() / "notices.json";
    {
      // The block gives the worker state up again before paired_at_start() works on the same
      // notices.
      auto state = h.state();
      const auto now = h.clock().wall_now();
      worker::insert_notice(state->notices, pairing_lost(), now - 2h);
      worker::insert_notice(state->notices, pairing_lost(), now - 1h);
      worker::insert_notice(state->notices,
                            {.kind = worker::NoticeKind::PostingClosed,
                             .severity = worker::NoticeSeverity::Info,
                             .title = "Closed"},
                            now);
      // Both pairing notices must be in the list as separate entries, or the test would not show
      // that more than one is settled at once.
      ASSERT_EQ(state->notices.size(), 3U);
    }
    EXPECT_EQ(paired_at_start(h.app), is_paired);
    auto state = h.state();
    if (is_paired) {
      ASSERT_EQ(state->notices.size(), 1U);
      EXPECT_EQ(state->notices[0].kind, worker::NoticeKind::PostingClosed);
      const auto written = core::read_file(notices_file);
      ASSERT_TRUE(written.has_value());
      // The file is parsed as well as the list in memory, since a notice settled only in memory
      // would be back after the next start.
      EXPECT_EQ(worker::parse_notices(*written)->size(), 1U);
    } else {
      EXPECT_EQ(state->notices.size(), 3U);
      // Inserting a notice changes memory only, so a file here could come only from
      // paired_at_start(), which has nothing to save when unpaired.
      EXPECT_FALSE(std::filesystem::exists(notices_file));
    }
  }
}

TEST(Setup, AlreadyDismissedPairingLostNoticesAreNotSavedAgain) {
  Harness h(paired());
  {
    auto state = h.state();
    worker::insert_notice(state->notices, pairing_lost(), h.clock().wall_now());
    // A dismissed notice stays in the list and is only marked read by the paired start. That alone
    // is not worth a write, so no notices file may appear.
    state->notices[0].dismissed = true;
  }
  EXPECT_TRUE(paired_at_start(h.app));
  EXPECT_TRUE(h.state()->notices[0].read);
  EXPECT_FALSE(std::filesystem::exists(h.data.path() / "notices.json"));
}

// Runs the start-up read of the device token against a keychain that does not answer (or only not that
// read); the late answer stays pending.
PendingTokenRead timed_out_read(Harness& h, bool only_that_read = false) {
  // With only this read blocked, other calls such as a search of the store still get their
  // answers, which lets a test choose which answer comes first. The plain hang() blocks without
  // that choice.
  if (only_that_read) {
    h.store->hang("get", keychain::kDeviceTokenAccount);
  } else {
    h.store->hang();
  }
  std::optional<keychain::TimedRead> read;
  // The bounded read blocks its caller until the clock reaches the limit, so it needs a thread of
  // its own while this one moves the clock.
  std::jthread reader([&] { read = h.keychain.read_device_token_bounded(); });
  EXPECT_TRUE(h.store->wait_for_blocked(1));
  // The reader must already be waiting on the manual clock when it is advanced. If the clock moved
  // first, the reader would count its 5 seconds from the later time and the join below would never
  // return.
  EXPECT_TRUE(h.manual.wait_for_parked(1));
  h.manual.advance(5s);
  reader.join();
  EXPECT_EQ(read->kind, keychain::TimedRead::Kind::TimedOut);
  // Only the waiting has ended: the keychain call itself is still blocked, and its answer comes
  // through this handle once the caller releases the store.
  return std::move(read->late);
}

// timed_out_read() needs the manual clock, since it brings the time limit about by advancing it.
HarnessOptions unpaired_manual() {
  HarnessOptions o = unpaired();
  o.manual_clock = true;
  return o;
}

TEST(StartupCheck, ALateTokenPairsTheWorkerAndHidesThePairingScreen) {
  Harness h(unpaired_manual());
  auto pending = timed_out_read(h);
  h.panel().state.visible = true;
  // Whether the panel shows is kept twice, in the window and in this flag. setup() does not run in
  // this test, so both are set by hand and both must be cleared by the check.
  h.app->panel_visible.store(true);
  log::ScopedCapture capture;
  app::spawn_task(h.app, "startup-check",
                  [pending = std::make_shared<PendingTokenRead>(std::move(pending))](
                      const app::AppHandle& app, std::stop_token stop) {
                    startup_check(app, std::move(*pending), std::move(stop));
                  });
  // The token is put in after the read timed out but before the release, so the blocked read finds
  // it when it goes on.
  h.store->put(h.keychain.service(), keychain::kDeviceTokenAccount, "late-token");
  h.store->release();
  ASSERT_TRUE(h.shell.wait_until([&] { return !h.panel().state.visible; }));
  EXPECT_FALSE(h.app->panel_visible.load());  // the refresher stops sending it views
  EXPECT_TRUE(capture.sink().contains("the keychain answered after start-up; this device is paired"));
  EXPECT_EQ(h.state()->api.device_token(), "late-token");
  EXPECT_EQ(h.state()->run.stage, worker::WorkStage::Idle);
  // The late pairing catches up on what a paired start would do: the config is pulled first, then
  // the state is pushed, once each.
  EXPECT_EQ(h.recorder->calls(), (std::vector<std::string>{"pull_config", "push_state"}));
}

// A keychain that answers late with the token of a pairing whose unpair is still owed: the token is never
// the worker's. The keychain answers now, so the unpair is finished, and that device is given back: its token
// is kept in an item of its own for that alone.
TEST(StartupCheck, ALateTokenOfAnUnpairedPairingIsNeverUsed) {
  Harness h(unpaired_manual());
  auto pending = timed_out_read(h);
  {
    auto state = h.state();
    // The record holds the token's fingerprint, not the token. The late answer is recognised by
    // computing the same fingerprint from it.
    ASSERT_TRUE(worker::write_owed_unpair(
        h.data.path(),
        {"dev-1", "acct-1", worker::token_fingerprint("late-token"), worker::pairing_items(), true}));
  }
  h.store->put(h.keychain.service(), keychain::kDeviceTokenAccount, "late-token");
  h.store->put(h.keychain.portal_service(), "acme.wd5.myworkdayjobs.com", "secret");
  h.store->release();
  log::ScopedCapture capture;
  // Called directly with an empty stop token, which can't be stopped, so all that the check does
  // itself is done when it returns.
  startup_check(h.app, std::move(pending), {});
  EXPECT_FALSE(h.state()->api.device_token().has_value());
  EXPECT_EQ(h.state()->run.stage, worker::WorkStage::Unpaired);
  EXPECT_FALSE(capture.sink().contains("this device is paired"));
  EXPECT_TRUE(h.recorder->calls().empty());
  EXPECT_FALSE(worker::unpair_owed(h.data.path()));
  EXPECT_TRUE(worker::let_go(*h.state(), worker::token_fingerprint("late-token")));
  // Two items went in, the device token and a job site password. Both must be gone, which leaves
  // only the give-back item checked below.
  EXPECT_EQ(h.store->size(), 1u);
  EXPECT_EQ(
      h.store->value(h.keychain.service(), worker::give_back_item(worker::token_fingerprint("late-token"))),
      "late-token");
}

TEST(StartupCheck, ALateAnswerWithoutATokenChangesNothing) {
  Harness h(unpaired_manual());
  auto pending = timed_out_read(h);
  // Nothing was stored, so the blocked read ends with an answer that holds no token. That is not a
  // failure, and the worker stays unpaired as it was.
  h.store->release();
  log::ScopedCapture capture;
  startup_check(h.app, std::move(pending), {});
  EXPECT_FALSE(h.state()->api.device_token().has_value());
  EXPECT_EQ(h.state()->run.stage, worker::WorkStage::Unpaired);
  EXPECT_TRUE(h.recorder->calls().empty());
  EXPECT_FALSE(capture.sink().contains("this device is paired"));
}

TEST(StartupCheck, PairingThroughThePanelFirstDropsTheLateToken) {
  Harness h(unpaired_manual());
  auto pending = timed_out_read(h);
  // The user pairs while the old read is still pending. From here the state has a token, and
  // startup_check() must look at it again after the answer arrives instead of overwriting it.
  worker::begin_pairing(*h.state(), "paired-in-the-panel");
  h.store->put(h.keychain.service(), keychain::kDeviceTokenAccount, "late-token");
  h.store->release();
  log::ScopedCapture capture;
  startup_check(h.app, std::move(pending), {});
  EXPECT_EQ(h.state()->api.device_token(), "paired-in-the-panel");
  EXPECT_FALSE(capture.sink().contains("this device is paired"));
  EXPECT_TRUE(h.recorder->calls().empty());
}

TEST(StartupCheck, WithoutAPendingReadTheTokenIsReadAfresh) {
  // With no pending read the check does its own. Nothing blocks the store here, so no manual clock
  // is needed.
  Harness h(unpaired());
  h.store->put(h.keychain.service(), keychain::kDeviceTokenAccount, "found-now");
  startup_check(h.app, std::nullopt, {});
  EXPECT_EQ(h.state()->api.device_token(), "found-now");
  EXPECT_EQ(h.recorder->calls(), (std::vector<std::string>{"pull_config", "push_state"}));
}

// The start-up read of "device-token" answers late, and the keychain also holds a give-back item of the same
// token that no record names (a pairing kept with a token owed back, its item's delete not landed, its
// record lost). The token is the live pairing's whichever answer of the keychain comes first, the search's
// or the read's: the worker pairs with it, and only the item goes; nothing gives it back.
TEST(StartupCheck, ALiveTokenWithAGiveBackItemBesideItStaysLiveWhicheverAnswerComesFirst) {
  for (const bool search_first : {true, false}) {
    SCOPED_TRACE(search_first ? "the search answers first" : "the read answers first");
    Harness h(unpaired_manual());
    const std::string item = worker::give_back_item(worker::token_fingerprint("late-token"));
    h.store->put(h.keychain.service(), keychain::kDeviceTokenAccount, "late-token");
    h.store->put(h.keychain.service(), item, "late-token");
    // The search for give-back items must be able to answer while the token read hangs, so only
    // that read is blocked.
    auto pending = timed_out_read(h, true);
    log::ScopedCapture capture;
    // An optional thread can be started at either of two points in the round and ended by reset(),
    // which asks it to stop and joins it.
    std::optional<std::jthread> give_backs;
    const auto run_give_backs = [&] {
      give_backs.emplace([&](std::stop_token stop) { worker::run_give_backs(*h.app->worker_state, stop); });
    };
    if (search_first) {
      run_give_backs();
      // Found, and waiting on the keychain to tell.
      ASSERT_TRUE(ombrel::testing::eventually([&] { return h.state()->give_backs.listed; }));
      // A found item alone must not mark the token as let go. If it did, startup_check() would
      // turn down the live token below.
      EXPECT_FALSE(worker::let_go(*h.state(), worker::token_fingerprint("late-token")));
    }
    h.store->release();
    startup_check(h.app, std::move(pending), {});
    if (!search_first) run_give_backs();
    ASSERT_TRUE(ombrel::testing::eventually([&] {
      const auto state = h.state();
      // settled() also holds while nothing has been found yet, so the search must have run too,
      // and the item must really be gone.
      return state->give_backs.listed && state->give_backs.settled() &&
             !h.store->value(h.keychain.service(), item);
    }));
    EXPECT_EQ(h.state()->api.device_token(), "late-token");
    EXPECT_EQ(h.store->value(h.keychain.service(), keychain::kDeviceTokenAccount), "late-token");
    EXPECT_FALSE(capture.sink().contains("giving back device"));
    give_backs.reset();
  }
}

TEST(StartupCheck, AKeychainThatNeverAnswersEndsWithTheStop) {
  Harness h(unpaired());
  h.store->hang();
  auto task = app::spawn_task(h.app, "startup-check", [](const app::AppHandle& app, std::stop_token stop) {
    startup_check(app, std::nullopt, std::move(stop));
  });
  // The cancel has to arrive while the read is blocked, not before it began; otherwise the test
  // would not show that a stop ends the wait.
  ASSERT_TRUE(h.store->wait_for_blocked(1));
  task.cancel();
  EXPECT_TRUE(ombrel::testing::eventually([&] { return task.finished(); }));
  EXPECT_FALSE(h.state()->api.device_token().has_value());
}

}  // namespace
}  // namespace ombrel::startup
