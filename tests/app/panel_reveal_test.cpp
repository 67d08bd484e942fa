#include "app/panel_reveal.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/shutdown.hpp"
#include "core/log/capture_sink.hpp"
#include "startup/setup.hpp"
#include "support/app_harness.hpp"

namespace ombrel::app {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::HarnessOptions;

// An unpaired worker whose panel page has not drawn yet, on a manual clock.
HarnessOptions before_the_first_view() {
  HarnessOptions o;
  o.engine_slots = 0;
  o.manual_clock = true;
  o.page_drawn = false;
  o.device_token.reset();
  return o;
}

std::size_t shows(Harness& h) {
  return static_cast<std::size_t>(std::ranges::count(h.panel().calls, "show"));
}

// Asks for the panel the way a start does, or a second launch (the reopen event).
void ask_for_the_panel(Harness& h, bool second_launch) {
  if (second_launch) {
    platform::RunEvent reopen{platform::Reopen{}};
    on_run_event(h.app, reopen);
  } else {
    show_panel_once_drawn(h.app);
  }
}

TEST(PanelReveal, AShowBeforeThePageDrewWaitsForItsFirstHeightReport) {
  for (const bool second_launch : {false, true}) {
    Harness h(before_the_first_view());
    ask_for_the_panel(h, second_launch);
    ask_for_the_panel(h, !second_launch);  // a second request shares the wait
    ASSERT_TRUE(h.manual.wait_for_parked(1));
    EXPECT_EQ(h.manual.parked(), 1U);
    EXPECT_FALSE(h.panel().state.visible) << second_launch;
    EXPECT_TRUE(h.panel().calls.empty()) << second_launch;

    h.app->panel_height = 420;
    panel_page_drew(h.app);
    EXPECT_TRUE(h.panel().state.visible);
    EXPECT_TRUE(h.panel().state.focused);
    EXPECT_EQ(h.panel().calls, (std::vector<std::string>{"set_inner_size(360x420)", "show", "focus"}));

    // The deadline is dropped: passing it shows nothing more.
    h.manual.advance(h.app->timings().first_view_wait);
    h.shell.run_pending();
    EXPECT_EQ(shows(h), 1U);
    // From now on a show is at once.
    h.panel().state.visible = false;
    ask_for_the_panel(h, second_launch);
    EXPECT_EQ(shows(h), 2U);
  }
}

TEST(PanelReveal, APageThatNeverReportsGetsThePanelShownAtTheDeadline) {
  Harness h(before_the_first_view());
  log::ScopedCapture capture;
  show_panel_once_drawn(h.app);
  ASSERT_TRUE(h.manual.wait_for_parked(1));
  h.manual.advance(h.app->timings().first_view_wait - 1ms);
  h.shell.run_pending();
  EXPECT_FALSE(h.panel().state.visible);

  h.manual.advance(1ms);
  ASSERT_TRUE(h.shell.wait_until([&] { return h.panel().state.visible; }));
  EXPECT_TRUE(h.panel().state.focused);
  EXPECT_TRUE(capture.sink().contains("the panel page drew nothing in 2000 ms; showing the panel anyway"));
  // The report that comes late shows it no second time.
  panel_page_drew(h.app);
  EXPECT_EQ(shows(h), 1U);
}

TEST(PanelReveal, AShowCalledOffBeforeThePageDrewNeverHappens) {
  Harness h(before_the_first_view());
  show_panel_once_drawn(h.app);
  ASSERT_TRUE(h.manual.wait_for_parked(1));
  call_off_panel_show(h.app);
  panel_page_drew(h.app);
  h.manual.advance(h.app->timings().first_view_wait);
  h.shell.run_pending();
  EXPECT_EQ(shows(h), 0U);
}

TEST(PanelReveal, ATokenFoundAfterStartCallsOffThePairingScreenThePageHasNotDrawn) {
  Harness h(before_the_first_view());
  show_panel_once_drawn(h.app);
  h.store->put(h.keychain.service(), keychain::kDeviceTokenAccount, "found-now");
  startup::startup_check(h.app, std::nullopt, {});
  ASSERT_EQ(h.state()->api.device_token, "found-now");
  panel_page_drew(h.app);
  EXPECT_EQ(shows(h), 0U);
  EXPECT_FALSE(h.panel().state.visible);
}

TEST(PanelReveal, NothingWaitsWithoutAPanelWindow) {
  Harness h(before_the_first_view());
  h.shell.remove_window("main");
  show_panel_once_drawn(h.app);
  EXPECT_EQ(h.manual.parked(), 0U);
  EXPECT_TRUE(h.runtime.task_names().empty());
}

}  // namespace
}  // namespace ombrel::app
