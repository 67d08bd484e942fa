#include "startup/window_events.hpp"

#include <gtest/gtest.h>

#include "core/log/capture_sink.hpp"
#include "support/app_harness.hpp"
#include "support/wait.hpp"

namespace ombrel::startup {
namespace {

using namespace std::chrono_literals;
using app::testing::Harness;
using app::testing::HarnessOptions;

HarnessOptions manual_options() {
  HarnessOptions options;
  options.manual_clock = true;
  options.engine_slots = 0;
  return options;
}

void fire(Harness& h, std::string_view label, platform::WindowEvent event) {
  if (h.shell.window(label) == nullptr) h.shell.add_window(std::string(label));
  on_window_event(h.app, *h.shell.window(label), event);
}

app::TaskHandle pending_save(Harness& h) {
  return h.app->pending_save->with(
      [](std::optional<app::TaskHandle>& pending) { return pending.value_or(app::TaskHandle{}); });
}

// Moves the panel and waits until the new save task sleeps and the one it replaced has ended.
void move_panel(Harness& h, platform::PhysicalPosition position) {
  const app::TaskHandle previous = pending_save(h);
  fire(h, "main", platform::Moved{position});
  ASSERT_TRUE(ombrel::testing::eventually([&] { return previous.finished() && h.manual.parked() == 1; }));
}

TEST(WindowEvents, ABurstOfMovesSavesTheLastPositionOnceAfterTheDelay) {
  Harness h(manual_options());
  const auto config_file = h.data.path() / "config.json";
  move_panel(h, {10, 20});
  h.manual.advance(200ms);
  move_panel(h, {30, 40});
  h.manual.advance(200ms);
  move_panel(h, {-2400, 310});
  // Past the deadlines of the first two saves, short of the third's: nothing was written.
  h.manual.advance(499ms);
  EXPECT_FALSE(std::filesystem::exists(config_file));
  h.manual.advance(1ms);
  ASSERT_TRUE(ombrel::testing::eventually([&] { return pending_save(h).finished(); }));
  const auto saved = config::load(h.data.path());
  ASSERT_TRUE(saved.panel_position.has_value());
  EXPECT_EQ(*saved.panel_position, (config::PanelPosition{-2400, 310}));
  EXPECT_EQ(h.state()->config.panel_position, saved.panel_position);
}

TEST(WindowEvents, ASaveThatWaitsForTheWorkerStateIsCancelledByANewerMove) {
  Harness h(manual_options());
  move_panel(h, {10, 20});
  {
    auto state = h.app->worker_state->lock();
    h.manual.advance(500ms);
    // The first save now waits for the lock; a newer move cancels it there.
    move_panel(h, {30, 40});
  }
  h.manual.advance(500ms);
  ASSERT_TRUE(ombrel::testing::eventually([&] { return pending_save(h).finished(); }));
  EXPECT_EQ(config::load(h.data.path()).panel_position, (config::PanelPosition{30, 40}));
}

// A close only hides the panel (the tray menu's quit is the way out). A page that kept taking its web
// process down and was given up takes the panel off the screen rather than leave it standing there empty;
// the next show loads the page anew. Either way the worker knows the panel is hidden: the refresher stops
// sending it views.
TEST(WindowEvents, CloseAndAPageGivenUpOnlyHideThePanel) {
  struct Case {
    const char* name;
    platform::WindowEvent event;
  };
  Case cases[] = {
      {"close", platform::CloseRequested{}},
      {"page given up", platform::PageGivenUp{}},
  };
  for (Case& c : cases) {
    Harness h(manual_options());
    h.panel().state.visible = true;
    h.app->panel_visible.store(true);
    on_window_event(h.app, h.panel(), c.event);
    if (const auto* close = std::get_if<platform::CloseRequested>(&c.event)) {
      EXPECT_TRUE(close->refused()) << c.name;
    }
    EXPECT_FALSE(h.panel().state.visible) << c.name;
    EXPECT_FALSE(h.app->panel_visible.load()) << c.name;
  }
}

TEST(WindowEvents, AScaleChangeResizesTheHeightAsksToRemeasureAndLogsLater) {
  Harness h(manual_options());
  auto& panel = h.panel();
  panel.state.scale_factor = 2.0;
  panel.state.monitor = platform::Monitor{"retina", {{0, 0}, {2880, 1800}}, {{0, 50}, {2880, 1750}}, 2.0};
  panel.state.position = {100, 100};
  h.app->panel_height.store(480);
  log::ScopedCapture capture;
  fire(h, "main", platform::ScaleFactorChanged{2.0, {}});
  EXPECT_EQ(panel.calls, (std::vector<std::string>{"set_inner_size(360x480)"}));
  EXPECT_EQ(h.shell.emitted(), (std::vector<platform::fakes::EmittedEvent>{{"panel-remeasure", "null"}}));
  ASSERT_TRUE(h.manual.wait_for_parked(1));
  h.manual.advance(249ms);
  EXPECT_FALSE(capture.sink().contains("scale_changed"));
  h.manual.advance(1ms);
  ASSERT_TRUE(
      h.shell.wait_until([&] { return capture.sink().contains("scale_changed: factor=2 outer=720x960"); }));
  EXPECT_TRUE(h.shell.thread_violations().empty());
}

// The desktop's text scale zooms the page anew (Large Text turned on): the panel takes the page's height at
// the new zoom at once, and the page measures itself again; a hidden panel's page lays out for it.
TEST(WindowEvents, ATextScaleChangeSizesThePanelAtThePagesNewZoomAndAsksToRemeasure) {
  Harness h(manual_options());
  auto& panel = h.panel();
  panel.state.page_zoom = 1.5;
  panel.state.visible = true;
  h.app->panel_height.store(400);
  fire(h, "main", platform::TextScaleChanged{1.5});
  EXPECT_EQ(panel.calls, (std::vector<std::string>{"set_inner_size(360x600)"}));
  EXPECT_EQ(panel.state.view_size, (platform::LogicalSize{360, 960}));
  EXPECT_EQ(h.shell.emitted(), (std::vector<platform::fakes::EmittedEvent>{{"panel-remeasure", "null"}}));

  panel.calls.clear();
  panel.state.visible = false;
  panel.state.page_zoom = 1.25;
  fire(h, "main", platform::TextScaleChanged{1.25});
  EXPECT_TRUE(panel.calls.empty());
  EXPECT_EQ(panel.state.view_size, (platform::LogicalSize{360, 800}));
  EXPECT_EQ(h.shell.emitted().size(), 2U);
  EXPECT_TRUE(h.shell.thread_violations().empty());
}

TEST(WindowEvents, MovesAndScaleChangesOfOtherWindowsChangeNothing) {
  Harness h(manual_options());
  fire(h, "other", platform::Moved{{5, 5}});
  fire(h, "other", platform::ScaleFactorChanged{2.0, {}});
  EXPECT_TRUE(pending_save(h).finished());
  EXPECT_TRUE(h.shell.emitted().empty());
  EXPECT_TRUE(h.panel().calls.empty());
  // Without the panel, a scale change of main still asks the page to measure itself.
  h.shell.remove_window("main");
  platform::fakes::FakeWindow lone("main", h.shell);
  platform::WindowEvent rescale{platform::ScaleFactorChanged{1.5, {}}};
  on_window_event(h.app, lone, rescale);
  EXPECT_EQ(h.shell.emitted().size(), 1U);
}

}  // namespace
}  // namespace ombrel::startup
