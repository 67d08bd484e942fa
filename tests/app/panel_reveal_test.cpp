#include "app/panel_reveal.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/shutdown.hpp"
#include "app/tray_wiring.hpp"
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

enum class Way : std::uint8_t { Start, SecondLaunch, TrayClick };

// Asks for the panel the way a start does, a second launch (the reopen event) or a click on the tray icon.
void ask_for_the_panel(Harness& h, Way way) {
  switch (way) {
    case Way::Start:
      show_panel_once_drawn(h.app);
      return;
    case Way::SecondLaunch: {
      platform::RunEvent reopen{platform::Reopen{}};
      on_run_event(h.app, reopen);
      return;
    }
    case Way::TrayClick:
      on_tray_click(h.app, platform::TrayClick{});
      return;
  }
}

TEST(PanelReveal, AShowBeforeThePageDrewWaitsForItsFirstHeightReport) {
  for (const Way way : {Way::Start, Way::SecondLaunch, Way::TrayClick}) {
    const auto name = static_cast<int>(way);
    Harness h(before_the_first_view());
    ask_for_the_panel(h, way);
    // Another request shares the wait.
    ask_for_the_panel(h, way == Way::Start ? Way::TrayClick : Way::Start);
    ASSERT_TRUE(h.manual.wait_for_parked(1));
    EXPECT_EQ(h.manual.parked(), 1U);
    EXPECT_FALSE(h.panel().state.visible) << name;
    EXPECT_TRUE(h.panel().calls.empty()) << name;

    h.app->panel_height = 420;
    panel_page_drew(h.app);
    EXPECT_TRUE(h.panel().state.visible);
    EXPECT_TRUE(h.panel().state.focused);
    EXPECT_EQ(h.panel().calls, (std::vector<std::string>{"set_inner_size(360x420)", "show", "focus"}));

    // The watch of the page is dropped: a page lost afterwards shows nothing more.
    h.panel().state.page_health = platform::PageHealth::Ended;
    h.manual.advance(h.app->timings().page_check_every);
    h.shell.run_pending();
    EXPECT_EQ(shows(h), 1U);
    // From now on a show is at once.
    h.panel().state.visible = false;
    ask_for_the_panel(h, way);
    EXPECT_EQ(shows(h), 2U) << name;
  }
}

// However long a busy machine keeps the page from its first view, the panel waits for it while the page
// lives and answers.
TEST(PanelReveal, AShowWaitsForASlowPageAsLongAsItAnswers) {
  Harness h(before_the_first_view());
  show_panel_once_drawn(h.app);
  for (int check = 1; check <= 120; ++check) {
    ASSERT_TRUE(h.manual.wait_for_parked(1));
    h.manual.advance(h.app->timings().page_check_every);
    ASSERT_TRUE(h.shell.wait_until([&] { return h.panel().page_questions == check; })) << check;
    EXPECT_FALSE(h.panel().state.visible) << check;
  }
  panel_page_drew(h.app);
  EXPECT_TRUE(h.panel().state.visible);
  EXPECT_EQ(shows(h), 1U);
}

// A page whose web process ended or stopped answering will not draw: the panel is shown as it is.
TEST(PanelReveal, AShowGivesUpOnlyOnAPageThatIsLost) {
  const struct {
    platform::PageHealth health;
    const char* logged;
  } cases[] = {
      {platform::PageHealth::Ended,
       "the panel page's web process ended before the page drew; showing the panel anyway"},
      {platform::PageHealth::NotAnswering,
       "the panel page stopped answering before it drew; showing the panel anyway"},
  };
  for (const auto& c : cases) {
    Harness h(before_the_first_view());
    log::ScopedCapture capture;
    show_panel_once_drawn(h.app);
    ASSERT_TRUE(h.manual.wait_for_parked(1));
    h.manual.advance(h.app->timings().page_check_every);
    ASSERT_TRUE(h.shell.wait_until([&] { return h.panel().page_questions == 1; }));
    ASSERT_TRUE(h.manual.wait_for_parked(1));
    EXPECT_FALSE(h.panel().state.visible);

    h.panel().state.page_health = c.health;
    h.manual.advance(h.app->timings().page_check_every);
    ASSERT_TRUE(h.shell.wait_until([&] { return h.panel().state.visible; })) << c.logged;
    EXPECT_TRUE(h.panel().state.focused);
    EXPECT_TRUE(capture.sink().contains(c.logged)) << c.logged;
    // A report that comes late shows it no second time.
    panel_page_drew(h.app);
    EXPECT_EQ(shows(h), 1U);
  }
}

TEST(PanelReveal, AShowCalledOffBeforeThePageDrewNeverHappens) {
  Harness h(before_the_first_view());
  show_panel_once_drawn(h.app);
  ASSERT_TRUE(h.manual.wait_for_parked(1));
  call_off_panel_show(h.app);
  panel_page_drew(h.app);
  h.panel().state.page_health = platform::PageHealth::Ended;
  h.manual.advance(h.app->timings().page_check_every);
  h.shell.run_pending();
  EXPECT_EQ(shows(h), 0U);
}

TEST(PanelReveal, ATokenFoundAfterStartCallsOffThePairingScreenThePageHasNotDrawn) {
  Harness h(before_the_first_view());
  show_panel_once_drawn(h.app);
  h.store->put(h.keychain.service(), keychain::kDeviceTokenAccount, "found-now");
  startup::startup_check(h.app, std::nullopt, {});
  ASSERT_EQ(h.state()->api.device_token(), "found-now");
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
