#include "app/tray_wiring.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <vector>

#include "app/external_url.hpp"
#include "app/placement.hpp"
#include "app/shutdown.hpp"
#include "core/log/capture_sink.hpp"
#include "support/app_harness.hpp"
#include "support/wait.hpp"
#include "tray_icon/icon.hpp"

namespace ombrel::app {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::HarnessOptions;

HarnessOptions options(bool manual = true) {
  HarnessOptions o;
  o.manual_clock = manual;
  o.engine_slots = 0;
  return o;
}

// Runs the refresher on a manual clock. Each pass writes the keep-awake guard once, so a pass is over once
// that write has landed and the refresher waits again: for its next tick or for a change.
class Refresher {
 public:
  explicit Refresher(Harness& h, bool with_tray = true) : h_(h), first_(passes_so_far()) {
    if (with_tray) {
      EXPECT_TRUE(create_tray(h.app));
    }
    spawn_task(h.app, "tray-refresh", refresh_tray);
    await_tick();  // the first tick comes at once
  }
  // Waits for the one tick on its way to end.
  void await_tick() {
    const std::size_t expected = ticks_ + 1;
    ASSERT_TRUE(
        h_.shell.wait_until([&] { return passes_so_far() - first_ >= expected && h_.manual.parked() == 1; }));
    ticks_ = passes_so_far() - first_;
    EXPECT_EQ(ticks_, expected);
  }
  // Moves the clock one tick period on: a ticking refresher ticks once.
  void tick() {
    h_.manual.advance(166ms);
    await_tick();
  }
  void ticks(int count) {
    for (int i = 0; i < count; ++i) tick();
  }
  // A write to the worker state; a refresher waiting for one ticks (at once, or when a tick period has
  // passed since its last tick).
  void change(const std::function<void(worker::WorkerState&)>& write) {
    write(*h_.state());
    h_.manual.advance(166ms);
    await_tick();
  }
  // Moves the clock far on: a refresher that waits for a change stays parked, a timed wait would end.
  void expect_waits_for_a_change() {
    h_.manual.advance(1h);
    EXPECT_EQ(h_.manual.parked(), 1U);
  }
  platform::fakes::FakeStatusIcon& tray() { return *h_.shell.tray("ombrel"); }

 private:
  std::size_t passes_so_far() const { return h_.app->keep_awake_guard->changes().generation(); }

  Harness& h_;
  const std::size_t first_;
  std::size_t ticks_ = 0;
};

TEST(TrayRefresher, DrawsTheRunStateAndRedrawsOnlyWhenTheDrawingChanges) {
  Harness h(options());
  Refresher refresher(h);  // tick 1
  EXPECT_EQ(refresher.tray().icon(), tray_icon::draw_icon(tray_icon::TrayIconState::Disc, 0));
  EXPECT_EQ(refresher.tray().tooltip(), "Ombrel worker is on");
  EXPECT_EQ(refresher.tray().icon_sets, 1);
  refresher.expect_waits_for_a_change();  // idle, panel hidden: nothing to draw

  {
    auto state = h.state();
    state->run.stage = worker::WorkStage::Filling;
    state->jobs.held["pick-1"] = {};
  }
  refresher.await_tick();  // tick 2, at once
  EXPECT_EQ(refresher.tray().icon(), tray_icon::draw_icon(tray_icon::TrayIconState::Spinner, 2));
  EXPECT_EQ(refresher.tray().tooltip(), "Waiting for your approval on your phone");
  EXPECT_TRUE(refresher.tray().icon_is_template());
  refresher.tick();  // tick 3: the arc turns
  EXPECT_EQ(refresher.tray().icon(), tray_icon::draw_icon(tray_icon::TrayIconState::Spinner, 3));
  EXPECT_EQ(refresher.tray().icon_sets, 3);

  refresher.change([](worker::WorkerState& state) {
    state.run.paused = true;
    state.run.last_error_code = "E_ENGINE_UNAVAILABLE";
  });  // tick 4
  EXPECT_EQ(refresher.tray().icon(), tray_icon::draw_icon(tray_icon::TrayIconState::PauseBars, 0));
  EXPECT_EQ(refresher.tray().tooltip(), "Ombrel worker is paused");
  EXPECT_EQ(refresher.tray().icon_sets, 4);
  refresher.expect_waits_for_a_change();

  // The arc turns on from the tick count: no tick was spent while nothing could change.
  refresher.change([](worker::WorkerState& state) { state.run.paused = false; });  // tick 5
  EXPECT_EQ(refresher.tray().icon(), tray_icon::draw_icon(tray_icon::TrayIconState::Spinner, 5));
  EXPECT_EQ(refresher.tray().tooltip(), "Waiting for your approval on your phone");

  // Holds waiting and nothing running: a still arc, drawn once.
  refresher.change([](worker::WorkerState& state) {
    state.run.stage = worker::WorkStage::Idle;
    state.run.last_error_code.reset();
  });  // tick 6
  EXPECT_EQ(refresher.tray().icon(), tray_icon::draw_icon(tray_icon::TrayIconState::Spinner, 0));
  EXPECT_EQ(refresher.tray().icon_sets, 6);
  refresher.expect_waits_for_a_change();
  refresher.change([](worker::WorkerState& state) { state.jobs.queue.emplace_back(); });  // tick 7
  EXPECT_EQ(refresher.tray().icon_sets, 6);
  EXPECT_TRUE(h.shell.thread_violations().empty());
}

TEST(TrayRefresher, AddResumeTextFollowsTheBreakerAndIsSetOnTheFirstTick) {
  Harness h(options());
  Refresher refresher(h);
  EXPECT_EQ(refresher.tray().item("add_resume")->text, "Add resume…");
  EXPECT_EQ(refresher.tray().menu_text_sets, 1);
  refresher.change([](worker::WorkerState& state) { state.jobs.resume_breaker = 2; });
  EXPECT_EQ(refresher.tray().item("add_resume")->text, "⚠ Add resume… (needed to continue)");
  refresher.change([](worker::WorkerState& state) { state.jobs.resume_breaker = 3; });
  EXPECT_EQ(refresher.tray().menu_text_sets, 2);
  refresher.change([](worker::WorkerState& state) { state.jobs.resume_breaker = 0; });
  EXPECT_EQ(refresher.tray().item("add_resume")->text, "Add resume…");
}

TEST(TrayRefresher, AVisiblePanelIsSentItsViewAfterWritesAtMostOnceASecondAndNothingWhileStill) {
  Harness h(options());
  Refresher refresher(h);  // tick 1, the panel hidden
  refresher.expect_waits_for_a_change();
  auto& icon = refresher.tray();
  const auto looks = [&] { return h.recorder->count("push_changed_state"); };
  icon.click({platform::MouseButton::Left, platform::MouseButtonState::Up, {}});
  // The show sends the page its view before the window shows; the shown panel wakes the refresher, which
  // looks at once.
  refresher.await_tick();  // tick 2
  EXPECT_EQ(looks(), 2U);
  // Shown and still: no tick, no look.
  refresher.expect_waits_for_a_change();
  EXPECT_EQ(looks(), 2U);

  // A write the icon does not show may still change the view.
  refresher.change([](worker::WorkerState& state) { state.run.offline = false; });  // tick 3
  EXPECT_EQ(looks(), 3U);
  // Another within the second waits for the second to end.
  refresher.change([](worker::WorkerState& state) { state.intake.first_pull_done = true; });  // tick 4
  EXPECT_EQ(looks(), 3U);
  h.manual.advance(834ms);
  refresher.await_tick();  // tick 5
  EXPECT_EQ(looks(), 4U);
  // A change of what the icon shows is drawn a tick later; the view waits for its second.
  refresher.change([](worker::WorkerState& state) { state.run.paused = true; });  // tick 6
  EXPECT_EQ(refresher.tray().icon(), tray_icon::draw_icon(tray_icon::TrayIconState::PauseBars, 0));
  EXPECT_EQ(looks(), 4U);
  h.manual.advance(834ms);
  refresher.await_tick();  // tick 7
  EXPECT_EQ(looks(), 5U);
  refresher.expect_waits_for_a_change();
  EXPECT_EQ(h.recorder->count("push_state"), 0U);

  // Hidden: the next write finds it so, and later writes it does not show wake nothing.
  icon.click({platform::MouseButton::Left, platform::MouseButtonState::Up, {}});
  refresher.change([](worker::WorkerState& state) { state.run.offline = true; });  // tick 8
  EXPECT_EQ(looks(), 5U);
  h.state()->run.offline = false;
  refresher.expect_waits_for_a_change();

  // The reopen event (a second start) shows the panel the same way.
  platform::RunEvent reopen = platform::Reopen{};
  on_run_event(h.app, reopen);
  refresher.await_tick();  // tick 9
  EXPECT_TRUE(h.panel().state.visible);
  EXPECT_EQ(looks(), 7U);
  // Hidden by the page's own request: the next write finds it so.
  hide_panel(h.app, h.panel());
  refresher.change([](worker::WorkerState& state) { state.run.offline = true; });  // tick 10
  EXPECT_EQ(looks(), 7U);
  h.state()->run.offline = false;
  refresher.expect_waits_for_a_change();
}

TEST(TrayRefresher, AVisiblePanelsViewIsSentWithoutAskingTheMainThread) {
  Harness h(options());
  Refresher refresher(h);
  refresher.expect_waits_for_a_change();
  const auto looks = [&] { return h.recorder->count("push_changed_state"); };
  refresher.tray().click({platform::MouseButton::Left, platform::MouseButtonState::Up, {}});
  refresher.await_tick();
  EXPECT_EQ(looks(), 2U);
  // Writes the icon does not show (a heartbeat, a pull) reach the page; the main thread is not woken.
  const std::size_t main_tasks = h.shell.tasks_run();
  h.manual.advance(1s);
  refresher.change([](worker::WorkerState& state) { state.run.offline = true; });
  EXPECT_EQ(looks(), 3U);
  h.manual.advance(1s);
  refresher.change([](worker::WorkerState& state) { state.intake.first_pull_done = true; });
  EXPECT_EQ(looks(), 4U);
  EXPECT_EQ(h.shell.tasks_run(), main_tasks);
  // A change the icon shows still goes to the main thread.
  refresher.change([](worker::WorkerState& state) { state.run.paused = true; });
  EXPECT_EQ(refresher.tray().icon(), tray_icon::draw_icon(tray_icon::TrayIconState::PauseBars, 0));
  EXPECT_EQ(h.shell.tasks_run(), main_tasks + 1);
}

TEST(TrayRefresher, AVisibleCountdownIsSentAsItMovesOnAndNoLongerOnceItStandsStill) {
  Harness h(options());
  h.state()->jobs.held["pick-1"].expires_at = h.clock().wall_now() + 2666ms;
  Refresher refresher(h);  // a still arc, drawn once
  const auto looks = [&] { return h.recorder->count("push_changed_state"); };
  h.shell.tray("ombrel")->click({platform::MouseButton::Left, platform::MouseButtonState::Up, {}});
  h.manual.advance(166ms);
  refresher.await_tick();  // 2.5 s left: 00:02
  EXPECT_EQ(looks(), 2U);
  // It shows 00:01 half a second on; the page gets it when the second since the last push has passed.
  h.manual.advance(999ms);
  EXPECT_EQ(h.manual.parked(), 1U);
  h.manual.advance(1ms);
  refresher.await_tick();
  EXPECT_EQ(looks(), 3U);
  h.manual.advance(1s);
  refresher.await_tick();  // 00:00
  EXPECT_EQ(looks(), 4U);
  // From its last second on the countdown stands still at 00:00.
  refresher.expect_waits_for_a_change();
  EXPECT_EQ(looks(), 4U);
}

TEST(TrayRefresher, AWriteThatChangesNothingItShowsDoesNotWakeIt) {
  Harness h(options());
  Refresher refresher(h);  // tick 1, waiting for a change
  // A pass is under way (its keep-awake step done, its main-thread step waiting) when what a heartbeat
  // or an empty pull writes lands: the pass must not be followed by another.
  const auto guard_writes = [&] { return h.app->keep_awake_guard->changes().generation(); };
  const auto before = guard_writes();
  h.state()->jobs.queue.emplace_back();
  h.manual.advance(166ms);
  ASSERT_TRUE(ombrel::testing::eventually([&] { return guard_writes() > before; }));
  {
    auto state = h.state();
    state->run.offline = false;
    state->run.clock_offset = {3, 0};
    state->intake.first_pull_done = true;
    state->rows.today.clear();
  }
  refresher.await_tick();  // tick 2
  refresher.expect_waits_for_a_change();
  h.state()->run.clock_offset = {4, 0};
  refresher.expect_waits_for_a_change();
  refresher.change([](worker::WorkerState& state) { state.jobs.queue.clear(); });  // tick 3: it shows this
  refresher.expect_waits_for_a_change();
  EXPECT_EQ(guard_writes() - before, 2U);
}

TEST(TrayRefresher, KeepAwakeFollowsEachChangeOfTheWork) {
  Harness h(options());
  h.app->keep_awake_guard->with([](awake::KeepAwake& guard) { guard.wanted = true; });
  Refresher refresher(h);
  refresher.change([](worker::WorkerState& state) { state.jobs.queue.emplace_back(); });
  EXPECT_EQ(h.power.counts().held, 1);  // picks queued: awake, though the disc shows
  EXPECT_EQ(refresher.tray().icon(), tray_icon::draw_icon(tray_icon::TrayIconState::Disc, 0));
  refresher.expect_waits_for_a_change();
  refresher.change([](worker::WorkerState& state) { state.run.paused = true; });
  EXPECT_EQ(h.power.counts().held, 0);
  refresher.change([](worker::WorkerState& state) {
    state.run.paused = false;
    worker::end_pairing(state);
  });
  EXPECT_EQ(h.power.counts().held, 0);  // an unpaired worker is never busy
  EXPECT_EQ(h.power.counts().taken, 1);
}

TEST(TrayRefresher, KeepsTickingWhileTheIconCanNotBeDrawn) {
  Harness h(options());
  Refresher refresher(h, /*with_tray=*/false);  // tick 1: no icon to draw on
  refresher.ticks(2);
  ASSERT_TRUE(create_tray(h.app));
  refresher.tick();  // tick 4 draws it
  EXPECT_EQ(refresher.tray().icon_sets, 1);
  EXPECT_EQ(refresher.tray().tooltip(), "Ombrel worker is on");
  refresher.expect_waits_for_a_change();
}

TEST(TrayIcon, IsCreatedWithItsMenuAndHandlers) {
  Harness h(options(false));
  ASSERT_TRUE(create_tray(h.app));
  auto* icon = h.shell.tray("ombrel");
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->icon(), tray_icon::draw_icon(tray_icon::TrayIconState::Disc, 0));
  EXPECT_TRUE(icon->icon_is_template());
  EXPECT_EQ(icon->tooltip(), "Ombrel worker");
  ASSERT_EQ(icon->spec().menu.size(), 5U);
  EXPECT_EQ(icon->spec().menu[4].id, "quit");

  Harness failing(options(false));
  failing.shell.fail_tray_creation("no tray host");
  const auto created = create_tray(failing.app);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "no tray host");
}

TEST(TrayClick, LeftReleaseTogglesThePanelAndOtherClicksDoNothing) {
  Harness h(options(false));
  ASSERT_TRUE(create_tray(h.app));
  auto& panel = h.panel();
  panel.state.monitor = platform::Monitor{"screen", {{0, 0}, {1440, 900}}, {{0, 25}, {1440, 875}}, 1.0};
  panel.state.position = {1400, 100};
  auto* icon = h.shell.tray("ombrel");
  icon->click({platform::MouseButton::Right, platform::MouseButtonState::Up, {}});
  icon->click({platform::MouseButton::Left, platform::MouseButtonState::Down, {}});
  EXPECT_TRUE(panel.calls.empty());
  icon->click({platform::MouseButton::Left, platform::MouseButtonState::Up, {}});
  EXPECT_TRUE(panel.state.visible);
  EXPECT_TRUE(panel.state.focused);
  EXPECT_EQ(panel.state.position, (platform::PhysicalPosition{1072, 100}));
  icon->click({platform::MouseButton::Left, platform::MouseButtonState::Up, {}});
  EXPECT_FALSE(panel.state.visible);
  // A visibility question that fails counts as hidden.
  panel.failing.insert("is_visible");
  icon->click({platform::MouseButton::Left, platform::MouseButtonState::Up, {}});
  EXPECT_TRUE(panel.state.visible);
}

// What changed while the panel was hidden reached no page: each show sends the page its view before the
// window shows, and a panel already shown is sent nothing more.
TEST(TrayClick, AShowSendsThePageItsViewBeforeTheWindowShows) {
  HarnessOptions o = options(false);
  auto shown_at_push = std::make_shared<std::vector<bool>>();
  o.adjust = [shown_at_push](Collaborators& c) {
    c.push_changed_state = [shown_at_push](const AppHandle& app) {
      const auto window = main_window(app->shell());
      shown_at_push->push_back(window && window->is_visible().value_or(false));
      return true;
    };
  };
  Harness h(o);
  ASSERT_TRUE(create_tray(h.app));
  auto* icon = h.shell.tray("ombrel");
  const platform::TrayClick left{platform::MouseButton::Left, platform::MouseButtonState::Up, {}};
  icon->click(left);
  show_panel(h.app, h.panel());
  icon->click(left);
  icon->click(left);
  EXPECT_TRUE(h.panel().state.visible);
  EXPECT_EQ(*shown_at_push, (std::vector<bool>{false, false}));
}

TEST(TrayMenu, EachItemDoesItsJob) {
  struct Case {
    const char* item;
    bool paired;
    std::vector<std::string> calls;
  } const cases[] = {
      {"pause", false, {"push_state"}},
      {"pause", true, {"queue_state pause", "push_state"}},
      {"resume", true, {"queue_state resume", "push_state"}},
      {"add_resume", true, {"add_resume"}},
      {"nothing", true, {}},
  };
  for (const auto& c : cases) {
    HarnessOptions o = options(false);
    if (!c.paired) o.device_token.reset();
    Harness h(o);
    h.state()->run.paused = std::string_view(c.item) == "resume";
    log::ScopedCapture capture;
    on_tray_menu(h.app, c.item);
    EXPECT_EQ(h.recorder->calls(), c.calls) << c.item;
    if (std::string_view(c.item) == "pause") {
      EXPECT_TRUE(h.state()->run.paused);
    }
    if (std::string_view(c.item) == "resume") {
      EXPECT_FALSE(h.state()->run.paused);
    }
    if (std::string_view(c.item) == "add_resume") {
      EXPECT_TRUE(capture.sink().contains("add resume failed: the file was not a résumé"));
    }
  }
}

TEST(TrayMenu, WebOpensTheWebAppAndQuitShutsDown) {
  Harness h(options(false));
  ASSERT_TRUE(create_tray(h.app));
  h.shell.tray("ombrel")->choose("web");
  ASSERT_TRUE(ombrel::testing::eventually([&] { return !h.opener.opened().empty(); }));
  EXPECT_EQ(h.opener.opened(), (std::vector<std::string>{std::string(kWebAppUrl)}));
  h.shell.tray("ombrel")->choose("quit");
  ASSERT_TRUE(ombrel::testing::eventually([&] { return !h.shell.exit_requests().empty(); }));
  EXPECT_TRUE(h.state()->run.shutting_down);
}

// Menu choices run side by side and none holds up Quit: a pause that can't reach the account takes
// over a minute, and any number of them may be under way.
TEST(TrayMenu, QuitIsNotHeldUpBySlowMenuChoices) {
  constexpr int kSlowChoices = 6;
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<int> stuck{0};
  HarnessOptions o = options(false);
  o.adjust = [&](Collaborators& c) {
    c.queue_state = [&stuck, released](const api::ApiClient&,
                                       std::string_view) -> std::expected<void, api::ApiError> {
      ++stuck;
      released.wait();
      return {};
    };
  };
  Harness h(o);
  // Lets the stuck choices end before the harness stops its runtime, whatever the test's outcome.
  const std::unique_ptr<std::promise<void>, void (*)(std::promise<void>*)> unblock(
      &release, [](std::promise<void>* p) { p->set_value(); });
  ASSERT_TRUE(create_tray(h.app));
  for (int i = 0; i < kSlowChoices; ++i) h.shell.tray("ombrel")->choose("pause");
  ASSERT_TRUE(ombrel::testing::eventually([&] { return stuck == kSlowChoices; }));

  h.shell.tray("ombrel")->choose("quit");
  EXPECT_TRUE(ombrel::testing::eventually([&] { return !h.shell.exit_requests().empty(); }));
  EXPECT_EQ(stuck.load(), kSlowChoices);
}

}  // namespace
}  // namespace ombrel::app
