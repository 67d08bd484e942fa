/*
 * Drives the tray icon, its click and menu handlers and its refresh task against fake platform
 * services. The refresh tests step a manual clock: an advance wakes the parked task, and the
 * assertions run once it has parked again. State is changed directly between ticks, and counters
 * in the fakes show whether the task set an icon or a menu text, held the machine awake or pushed
 * state. The click and menu tests run without the manual clock and either call the handler
 * directly or go through the created tray.
 */
#include "lib/tray.hpp"

#include <gtest/gtest.h>

#include "core/log/capture_sink.hpp"
#include "harness.hpp"
#include "lib/external_url.hpp"
#include "support/wait.hpp"
#include "tray/icon.hpp"

namespace ombrel::lib {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::HarnessOptions;

// Tests that count ticks keep the default; the creation, click and menu tests pass false because
// they advance no time.
HarnessOptions options(bool manual = true) {
  HarnessOptions o;
  o.manual_clock = manual;
  o.engine_slots = 0;
  return o;
}

// Runs the refresher on a manual clock, one tick at a time.
class Refresher {
 public:
  // The tray is created before the task starts, so the first tick already has an icon to draw on.
  // tray() dereferences its lookup and relies on this too. EXPECT is used because a constructor
  // cannot hold an ASSERT.
  explicit Refresher(Harness& h) : h_(h) {
    EXPECT_TRUE(create_tray(h.app));
    spawn_task(h.app, "tray-refresh", refresh_tray);
  }
  // The first wait makes sure the advance meets a sleep that has begun. The second holds the test
  // back until the task sleeps again, so this tick's work is done before anything is checked. A
  // failed ASSERT leaves tick() but not the calling test.
  void tick() {
    ASSERT_TRUE(h_.manual.wait_for_parked(1));
    h_.manual.advance(166ms);
    ASSERT_TRUE(h_.shell.wait_until([&] { return h_.manual.parked() == 1; }));
  }
  void ticks(int count) {
    for (int i = 0; i < count; ++i) tick();
  }
  platform::fakes::FakeTray& tray() { return *h_.shell.tray("ombrel"); }

 private:
  Harness& h_;
};

TEST(TrayRefresher, DrawsTheRunStateAndRedrawsOnlyOnChangeOrWhileTheArcShows) {
  Harness h(options());
  Refresher refresher(h);
  refresher.tick();
  EXPECT_EQ(refresher.tray().icon(), tray::draw_icon(tray::TrayIconState::Disc, 0));
  EXPECT_EQ(refresher.tray().tooltip(), "Ombrel worker is on");
  EXPECT_EQ(refresher.tray().icon_sets, 1);
  refresher.tick();
  EXPECT_EQ(refresher.tray().icon_sets, 1);

  // The spinner's frame is the task's running tick number, not a count from when the arc appeared:
  // two ticks showed the disc, so the arc starts at frame 3. Icon sets go from 1 to 2 to 3,
  // because a turning arc is a new picture each tick.
  h.state()->stage = worker::WorkStage::Filling;
  h.state()->held["pick-1"] = {};
  refresher.tick();  // tick 3
  EXPECT_EQ(refresher.tray().icon(), tray::draw_icon(tray::TrayIconState::Spinner, 3));
  EXPECT_EQ(refresher.tray().tooltip(), "Waiting for your approval on your phone");
  EXPECT_TRUE(refresher.tray().icon_is_template());
  refresher.tick();  // tick 4: the arc turns
  EXPECT_EQ(refresher.tray().icon(), tray::draw_icon(tray::TrayIconState::Spinner, 4));
  EXPECT_EQ(refresher.tray().icon_sets, 3);

  // The stage, the held pick and an error code are all still set, yet pausing wins for both icon
  // and tooltip. Two ticks add one icon set, 3 to 4, since the bars stand still.
  h.state()->paused = true;
  h.state()->last_error_code = "E_ENGINE_UNAVAILABLE";
  refresher.ticks(2);
  EXPECT_EQ(refresher.tray().icon(), tray::draw_icon(tray::TrayIconState::PauseBars, 0));
  EXPECT_EQ(refresher.tray().tooltip(), "Ombrel worker is paused");
  EXPECT_EQ(refresher.tray().icon_sets, 4);
  EXPECT_TRUE(h.shell.thread_violations().empty());
}

TEST(TrayRefresher, AddResumeTextFollowsTheBreakerAndIsSetOnTheFirstTick) {
  Harness h(options());
  Refresher refresher(h);
  refresher.tick();
  EXPECT_EQ(refresher.tray().item("add_resume")->text, "Add resume…");
  // The first tick sets the text even though nothing has changed yet. The breaker then causes the
  // second set, and the following tick with the same value adds none.
  EXPECT_EQ(refresher.tray().menu_text_sets, 1);
  h.state()->resume_breaker = 2;
  refresher.tick();
  EXPECT_EQ(refresher.tray().item("add_resume")->text, "⚠ Add resume… (needed to continue)");
  refresher.tick();
  EXPECT_EQ(refresher.tray().menu_text_sets, 2);
  h.state()->resume_breaker = 0;
  refresher.tick();
  EXPECT_EQ(refresher.tray().item("add_resume")->text, "Add resume…");
}

TEST(TrayRefresher, PushesEverySixthTickWhileThePanelIsVisible) {
  Harness h(options());
  Refresher refresher(h);
  // The tick count runs on while the panel is hidden, so opening it does not start a new count of
  // six. Ticks 7 to 11 push nothing and tick 12 does; tick 18 would be next, but the visibility
  // question fails there.
  refresher.ticks(6);
  EXPECT_EQ(h.recorder->count("push_state"), 0U);  // hidden at tick 6
  h.panel().state.visible = true;                  // opened at tick 7
  refresher.ticks(5);
  EXPECT_EQ(h.recorder->count("push_state"), 0U);
  refresher.tick();  // tick 12
  EXPECT_EQ(h.recorder->count("push_state"), 1U);
  h.panel().failing.insert("is_visible");  // a failed question counts as hidden
  refresher.ticks(6);
  EXPECT_EQ(h.recorder->count("push_state"), 1U);
}

TEST(TrayRefresher, TellsTheKeepAwakeGuardWhetherThereIsWork) {
  Harness h(options());
  h.app->keep_awake_guard->with([](awake::KeepAwake& guard) { guard.wanted = true; });
  Refresher refresher(h);
  h.state()->queue.emplace_back();
  refresher.tick();
  EXPECT_EQ(h.power.counts().held, 1);  // picks queued: awake, though the disc shows
  EXPECT_EQ(refresher.tray().icon(), tray::draw_icon(tray::TrayIconState::Disc, 0));
  h.state()->paused = true;
  refresher.tick();
  EXPECT_EQ(h.power.counts().held, 0);
  h.state()->paused = false;
  // The queue still holds its entry and the pause is lifted, so the missing token alone keeps the
  // worker from counting as busy. One hold taken in total shows that this tick did not briefly
  // take and drop a second one.
  h.state()->api.device_token.reset();
  refresher.tick();
  EXPECT_EQ(h.power.counts().held, 0);  // an unpaired worker is never busy
  EXPECT_EQ(h.power.counts().taken, 1);
}

TEST(TrayRefresher, GoesOnWithoutATrayIcon) {
  Harness h(options());
  // Refresher is not used here because its constructor creates the tray. The sixth tick must still
  // push, so a missing icon may not end the task or skip the rest of its tick.
  spawn_task(h.app, "tray-refresh", refresh_tray);
  h.panel().state.visible = true;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(h.manual.wait_for_parked(1));
    h.manual.advance(166ms);
    ASSERT_TRUE(h.shell.wait_until([&] { return h.manual.parked() == 1; }));
  }
  EXPECT_EQ(h.recorder->count("push_state"), 1U);
}

TEST(TrayIcon, IsCreatedWithItsMenuAndHandlers) {
  Harness h(options(false));
  ASSERT_TRUE(create_tray(h.app));
  auto* icon = h.shell.tray("ombrel");
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->icon(), tray::draw_icon(tray::TrayIconState::Disc, 0));
  EXPECT_TRUE(icon->icon_is_template());
  // This is the tooltip given at creation; the refresh task, which does not run here, replaces it
  // on its first tick.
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
  // At x 1400 the panel would run past the right edge of the 1440 wide monitor. Opening it moves x
  // to 1072, 368 pixels from that edge, and leaves y at 100.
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

TEST(TrayMenu, EachItemDoesItsJob) {
  // The calls are compared whole, so their order counts: the backend hears of a pause before the
  // panel is pushed. Without pairing the backend call is left out but the pause still takes effect
  // locally. An unknown item id does nothing.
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
    // Resume needs a paused worker to have something to undo; the other items start unpaused.
    h.state()->paused = std::string_view(c.item) == "resume";
    log::ScopedCapture capture;
    on_tray_menu(h.app, c.item);
    EXPECT_EQ(h.recorder->calls(), c.calls) << c.item;
    if (std::string_view(c.item) == "pause") {
      EXPECT_TRUE(h.state()->paused);
    }
    if (std::string_view(c.item) == "resume") {
      EXPECT_FALSE(h.state()->paused);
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
  // The menu choice may finish after choose() returns, hence the polling. Once the exit request is
  // seen, the shutdown flag must already be set.
  h.shell.tray("ombrel")->choose("quit");
  ASSERT_TRUE(ombrel::testing::eventually([&] { return !h.shell.exit_requests().empty(); }));
  EXPECT_TRUE(h.state()->shutting_down);
}

}  // namespace
}  // namespace ombrel::lib
