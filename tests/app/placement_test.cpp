/*
 * Checks the geometry of the panel on a fake window shell: moving it back inside the work area,
 * sizing it and its view from the page's height and zoom, and finding the monitor that holds a
 * saved corner. Each case sets the window's state, makes one call and reads back the new state and
 * the recorded calls, so an unwanted move or resize shows up as well. Positions are physical
 * pixels, while panel and view sizes are logical ones, which matters on a screen of scale 2.
 */
#include "app/placement.hpp"

#include <gtest/gtest.h>

#include "core/log/capture_sink.hpp"
#include "fakes/platform/fake_window_shell.hpp"

namespace ombrel::app {
namespace {

using platform::Monitor;
using platform::PhysicalPosition;
using platform::PhysicalRect;
using platform::PhysicalSize;
using platform::fakes::FakeWindowShell;

// A 1440 x 900 screen whose work area loses a 25-pixel menu bar at the top.
Monitor screen_at(std::int32_t x, std::int32_t y) {
  return Monitor{"screen", {{x, y}, {1440, 900}}, {{x, y + 25}, {1440, 875}}, 1.0};
}

struct PlacementCase {
  const char* what;
  PhysicalPosition position;
  PhysicalSize size;
  PhysicalPosition expected;
};

TEST(KeepPanelOnScreen, MovesThePanelInsideTheWorkAreaWithTheMargin) {
  // With the 8-pixel margin a 360 x 640 panel may have x from 8 to 1440 - 360 - 8 = 1072 and y
  // from 25 + 8 = 33 to 900 - 640 - 8 = 252. At a height of 1000 the lower limit would be -108,
  // above the upper one, and the top wins. In the last case y plus height and margin passes the
  // 32-bit maximum by one, so the sum needs a wider type or another order.
  const PlacementCase cases[] = {
      {"20 px off the left edge", {-20, 200}, {360, 640}, {8, 200}},
      {"well inside", {500, 200}, {360, 640}, {500, 200}},
      {"exactly 8 px inside on the left and top", {8, 33}, {360, 640}, {8, 33}},
      {"exactly 8 px inside on the right and bottom", {1072, 252}, {360, 640}, {1072, 252}},
      {"off the right and bottom", {1300, 800}, {360, 640}, {1072, 252}},
      {"taller than the work area: top 8 px below the menu bar", {40, 500}, {360, 1000}, {40, 33}},
      {"under the menu bar", {40, 0}, {360, 640}, {40, 33}},
      {"far outside the range of the desktop", {-2'147'483'647, 2'147'483'000}, {360, 640}, {8, 252}},
  };
  for (const auto& c : cases) {
    FakeWindowShell shell;
    auto& window = shell.add_window("main");
    window.state.monitor = screen_at(0, 0);
    window.state.position = c.position;
    window.state.outer_size = c.size;
    log::ScopedCapture capture;
    keep_panel_on_screen(window);
    EXPECT_EQ(window.state.position, c.expected) << c.what;
    const auto records = capture.sink().records();
    // A panel already in place must not be moved to the same spot: no call and no log line.
    if (c.expected == c.position) {
      EXPECT_TRUE(records.empty()) << c.what;
      EXPECT_TRUE(window.calls.empty()) << c.what;
    } else {
      ASSERT_EQ(records.size(), 1U) << c.what;
      EXPECT_EQ(records[0].message, fmt::format("panel was off-screen at ({}, {}); moved to ({}, {})",
                                                c.position.x, c.position.y, c.expected.x, c.expected.y));
      EXPECT_EQ(records[0].target, "ombrel_worker_lib");
    }
  }
}

TEST(KeepPanelOnScreen, DoesNothingWithoutAMonitorOrWhenTheShellFails) {
  for (const char* failing : {"", "current_monitor", "outer_position", "outer_size"}) {
    FakeWindowShell shell;
    auto& window = shell.add_window("main");
    // This position would be corrected if the work went ahead, so finding it unchanged shows that
    // the function gave up. Each named query fails on its own while a monitor is set.
    window.state.position = {-500, -500};
    window.state.monitor = std::string(failing).empty() ? std::nullopt : std::optional(screen_at(0, 0));
    if (*failing != '\0') window.failing.insert(failing);
    log::ScopedCapture capture;
    keep_panel_on_screen(window);
    EXPECT_EQ(window.state.position, (PhysicalPosition{-500, -500})) << failing;
    EXPECT_TRUE(capture.sink().records().empty()) << failing;
  }
  // A failed move is ignored after the line is logged.
  FakeWindowShell shell;
  auto& window = shell.add_window("main");
  window.state.monitor = screen_at(0, 0);
  window.state.position = {-20, 200};
  window.failing.insert("set_position");
  keep_panel_on_screen(window);
  // The fake records the attempt even though it fails, so one entry also shows that the move is
  // not tried again.
  EXPECT_EQ(window.calls, (std::vector<std::string>{"set_position(8,200)"}));
}

struct SizeCase {
  const char* what;
  double zoom;
  // In the page's own pixels, before the zoom.
  std::uint32_t page_height;
  std::optional<Monitor> monitor;
  // The zoomed page height, capped by the screen: 480 at 1.25 gives 600.
  double window_height;
  // The tallest page, 640, at the same zoom and under the same cap: 640 at 1.25 is 800, cut to 736
  // on the small screen. It does not depend on the current page height.
  double view_height;
};

// The page's height is in its own pixels, which the desktop's text scale zooms: the panel is as tall as the
// page at that zoom, up to what the work area holds within the margins, and the page lays out in a view
// that tall, so a longer page scrolls inside what shows.
TEST(SizePanel, IsThePagesHeightAtItsZoomUpToWhatTheScreenHolds) {
  // A 1280 x 800 screen with a 48-pixel bar: 752 pixels of work area, 736 within the margins.
  const Monitor small{"small", {{0, 0}, {1280, 800}}, {{0, 48}, {1280, 752}}, 1.0};
  // The same at scale 2, in physical pixels; its margins are physical pixels too.
  const Monitor doubled{"doubled", {{0, 0}, {2560, 1600}}, {{0, 96}, {2560, 1504}}, 2.0};
  // Rounding goes up so that no part of a pixel row is cut off: 481 x 1.25 = 601.25 becomes 602.
  // On the tall screen 875 - 16 = 859 leaves room for the full 800, and without a monitor there is
  // no cap, so 640 x 1.5 stays 960.
  const SizeCase cases[] = {
      {"text at 100 %", 1.0, 480, small, 480, 640},
      {"text at 125 %: the page's 480 pixels take 600", 1.25, 480, small, 600, 736},
      {"text at 125 %, rounded up to a whole pixel", 1.25, 481, small, 602, 736},
      {"text at 150 %", 1.5, 400, small, 600, 736},
      {"text at 200 %: no taller than the screen holds", 2.0, 640, small, 736, 736},
      {"a screen of scale 2: (1504 - 16) / 2", 2.0, 640, doubled, 744, 744},
      {"a tall screen: the tallest page at its zoom", 1.25, 640, screen_at(0, 0), 800, 800},
      {"no monitor known: the tallest page at its zoom", 1.5, 640, std::nullopt, 960, 960},
      {"a zoom that makes no sense counts as none", 0.0, 480, small, 480, 640},
  };
  for (const auto& c : cases) {
    FakeWindowShell shell;
    auto& window = shell.add_window("main");
    window.state.page_zoom = c.zoom;
    window.state.monitor = c.monitor;
    size_panel(window, c.page_height);
    EXPECT_EQ(window.calls,
              (std::vector<std::string>{fmt::format("set_inner_size(360x{})", c.window_height)}))
        << c.what;
    EXPECT_EQ(window.state.view_size, (platform::LogicalSize{360, c.view_height})) << c.what;

    // A hidden panel's page lays out in the same view before the panel is sized.
    FakeWindowShell hidden_shell;
    auto& hidden = hidden_shell.add_window("main");
    hidden.state.page_zoom = c.zoom;
    hidden.state.monitor = c.monitor;
    // Takes no page height, so it can run before the page has reported one; the window itself is
    // not resized.
    fit_panel_view(hidden);
    EXPECT_TRUE(hidden.calls.empty()) << c.what;
    EXPECT_EQ(hidden.state.view_size, (platform::LogicalSize{360, c.view_height})) << c.what;
  }
}

TEST(SavedPosition, TopLeftCornerMustLieInAWorkArea) {
  // The screens touch at x = 1440, and a work area includes its left and top edges but not its
  // right and bottom ones. So x = 1440 belongs to the second screen alone, and y = 25 + 875 = 900
  // to neither.
  const std::vector<Monitor> monitors{screen_at(0, 0), screen_at(1440, 0)};
  struct Case {
    const char* what;
    PhysicalPosition corner;
    // The left edge of the expected monitor, which tells the two apart; empty when none holds the
    // corner.
    std::optional<std::int32_t> monitor_x;
  } const cases[] = {
      {"on the left and top edge of the work area", {0, 25}, 0},
      {"on the right edge of the first: the second holds it", {1440, 300}, 1440},
      {"on the right edge of the last", {2880, 300}, std::nullopt},
      {"on the bottom edge", {100, 900}, std::nullopt},
      {"in the menu bar strip", {100, 10}, std::nullopt},
      {"on a monitor that is gone", {-2400, 310}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = monitor_holding(monitors, c.corner);
    EXPECT_EQ(found.has_value(), c.monitor_x.has_value()) << c.what;
    // Both are tested because a failed EXPECT above does not stop the test, and an empty optional
    // must not be read.
    if (found && c.monitor_x) {
      EXPECT_EQ(found->bounds.position.x, *c.monitor_x) << c.what;
    }
  }
}

TEST(MainWindow, FoundOnlyByTheMainLabel) {
  FakeWindowShell shell;
  EXPECT_EQ(main_window(shell), nullptr);
  shell.add_window("other");
  // A lone window with another label must not be taken as a substitute.
  EXPECT_EQ(main_window(shell), nullptr);
  shell.add_window("main");
  ASSERT_NE(main_window(shell), nullptr);
  EXPECT_EQ(main_window(shell)->label(), "main");
}

}  // namespace
}  // namespace ombrel::app
