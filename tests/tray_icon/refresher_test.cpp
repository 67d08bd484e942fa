/*
 * Checks the tray code as plain functions over a snapshot of the worker's state, with no real
 * tray. A snapshot and a tick become a drawing, the drawing and the held count become a tooltip,
 * and the snapshot alone decides whether the computer stays awake. RefresherMemory then compares
 * each result with the one before, so the tests call it in sequence and every expectation depends
 * on the calls above it. The last test pins the menu's starting texts.
 */
#include "tray_icon/refresher.hpp"

#include <gtest/gtest.h>

#include "tray_icon/menu.hpp"

namespace ombrel::tray_icon {
namespace {

// One row of the table: a snapshot and a tick go in, and the drawing, tooltip and keep-awake
// answer come out. Fields a row leaves out of its snapshot keep their defaults.
struct LookCase {
  const char* what;
  RunSnapshot snapshot;
  // Moves only the turning arc, which repeats after 12 steps: tick 17 gives frame 17 - 12 = 5. The
  // still drawings stay at frame 0 at whatever tick.
  std::uint32_t tick;
  TrayLook look;
  std::string_view tooltip;
  // Not the same as a turning arc: a hand-off fill turns it without being busy, and queued picks
  // are busy behind a plain disc.
  bool busy;
};

TEST(TrayRefresher, RunStateChoosesDrawingTooltipAndKeepAwake) {
  const LookCase cases[] = {
      {"idle and paired", {.paired = true}, 5, {TrayIconState::Disc, 0}, "Ombrel worker is on", false},
      {"paused with an error shows the pause",
       {.paired = true, .paused = true, .has_error = true},
       5,
       {TrayIconState::PauseBars, 0},
       "Ombrel worker is paused",
       false},
      {"paused with work is not busy",
       {.paired = true, .paused = true, .working = true, .queued = 3},
       5,
       {TrayIconState::PauseBars, 0},
       "Ombrel worker is paused",
       false},
      {"filling turns the arc",
       {.paired = true, .working = true},
       17,
       {TrayIconState::Spinner, 5},
       "Ombrel worker is applying",
       true},
      {"filling while a hold waits",
       {.paired = true, .working = true, .held = 1},
       7,
       {TrayIconState::Spinner, 7},
       "Waiting for your approval on your phone",
       true},
      {"hand-off fill turns the arc but is no work to stay awake for",
       {.paired = true, .handoff_filling = true},
       3,
       {TrayIconState::Spinner, 3},
       "Ombrel worker is applying",
       false},
      {"work wins over an error",
       {.paired = true, .working = true, .has_error = true},
       2,
       {TrayIconState::Spinner, 2},
       "Ombrel worker is applying",
       true},
      {"an error shows the ring",
       {.paired = true, .has_error = true, .held = 2},
       4,
       {TrayIconState::Ring, 0},
       "Ombrel worker hit a problem. Open the panel.",
       true},
      {"holds waiting: a still arc",
       {.paired = true, .held = 1},
       9,
       {TrayIconState::Spinner, 0},
       "Waiting for your approval on your phone",
       true},
      {"picks queued: the disc, yet busy",
       {.paired = true, .queued = 2},
       9,
       {TrayIconState::Disc, 0},
       "Ombrel worker is on",
       true},
      {"unpaired is never busy",
       {.paired = false, .working = true, .held = 1, .queued = 4},
       1,
       {TrayIconState::Spinner, 1},
       "Waiting for your approval on your phone",
       false},
  };
  for (const auto& c : cases) {
    const TrayLook look = look_for(c.snapshot, c.tick);
    EXPECT_EQ(look, c.look) << c.what;
    // The held count changes the text for the arc but not for the ring: with an error and two
    // holds, the problem is still what the tooltip reports.
    EXPECT_EQ(tooltip_for(look.state, c.snapshot.held), c.tooltip) << c.what;
    EXPECT_EQ(keeps_awake(c.snapshot), c.busy) << c.what;
  }
}

TEST(TrayRefresher, RedrawsWhenTheDrawingOrTheTooltipWouldChange) {
  // needs_redraw only compares; drawn is what records. Until drawn is called, asking again gives
  // the same answer.
  RefresherMemory memory;
  const TrayLook disc{TrayIconState::Disc, 0};
  EXPECT_TRUE(memory.needs_redraw(disc, "Ombrel worker is on"));  // nothing drawn yet
  memory.drawn(disc, "Ombrel worker is on");
  EXPECT_FALSE(memory.needs_redraw(disc, "Ombrel worker is on"));
  EXPECT_TRUE(memory.needs_redraw({TrayIconState::Ring, 0}, "Ombrel worker hit a problem. Open the panel."));

  memory.drawn({TrayIconState::Spinner, 4}, "Ombrel worker is applying");
  // Either half of the pair is enough for a redraw: here the frame moves from 4 to 5 under the
  // same text, and next the text changes on the same frame.
  EXPECT_TRUE(memory.needs_redraw({TrayIconState::Spinner, 5}, "Ombrel worker is applying"));  // it turns
  EXPECT_TRUE(memory.needs_redraw({TrayIconState::Spinner, 4}, "Waiting for your approval on your phone"));
  memory.drawn({TrayIconState::Spinner, 0}, "Waiting for your approval on your phone");
  EXPECT_FALSE(memory.needs_redraw({TrayIconState::Spinner, 0}, "Waiting for your approval on your phone"));
}

TEST(TrayRefresher, AddResumeTextFollowsTheBreaker) {
  RefresherMemory memory;
  // Unlike needs_redraw, menu_text_change remembers the text it hands out, so the same question
  // asked twice gives the text and then nullopt.
  EXPECT_EQ(memory.menu_text_change(resume_needed({.resume_breaker = 1})), "Add resume…");
  EXPECT_EQ(memory.menu_text_change(resume_needed({.resume_breaker = 1})), std::nullopt);
  // The warning starts at a breaker of 2. Going on to 5 asks for the same text, so nothing is
  // reported until the count drops back.
  EXPECT_EQ(memory.menu_text_change(resume_needed({.resume_breaker = 2})),
            "⚠ Add resume… (needed to continue)");
  EXPECT_EQ(memory.menu_text_change(resume_needed({.resume_breaker = 5})), std::nullopt);
  EXPECT_EQ(memory.menu_text_change(resume_needed({.resume_breaker = 0})), "Add resume…");
}

TEST(TrayMenu, FiveItemsInOrderAllEnabled) {
  const auto items = menu_items();
  // This must stop the test on a mismatch, because the loop below uses the item count to index the
  // five expected pairs.
  ASSERT_EQ(items.size(), 5U);
  const std::pair<std::string_view, std::string_view> expected[] = {{"pause", "Pause"},
                                                                    {"resume", "Resume"},
                                                                    {"web", "Open web app"},
                                                                    {"add_resume", "Add resume…"},
                                                                    {"quit", "Quit Ombrel Worker"}};
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].id, expected[i].first);
    EXPECT_EQ(items[i].text, expected[i].second);
    EXPECT_TRUE(items[i].enabled);
  }
}

}  // namespace
}  // namespace ombrel::tray_icon
