// When a view built from an unchanged state moves on by itself: checked against the view builder, whose
// view must stay the same up to the moment given and differ just after it.
#include "panel/view_changes.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/time/rfc3339.hpp"
#include "panel/view.hpp"
#include "state_fixture.hpp"

namespace ombrel::panel {
namespace {

using namespace std::chrono_literals;
using testing::StateFixture;

// Runs view_changes_in over a table of states and holds its answer against the view written out as
// text. Each case arranges a new StateFixture, asks when the view will change, and compares the
// text at now, just before the expected change and at the moment returned. The fixture's clock
// stays where it is; later times go in as local_now. Cases without a change must read the same 72
// hours on.
std::string view_text(const StateFixture& f, core::WallTime local_now) {
  return write_view(build_view(f.state, ViewInputs{.local_now = local_now, .chrome_installed = false}));
}

// The parking time is the one thing that varies. Ages are rounded down to their unit: a row parked
// 2 h 10 min ago reads "2h ago" until three hours are full, 50 minutes from now. The cast to
// nanoseconds keeps the part below a second, which the row parked 59.7 s ago depends on.
api::NeedsYouRow parked_row(core::WallTime parked_at) {
  api::NeedsYouRow row;
  row.pick_id = "p-parked";
  row.company = "Globex";
  row.title = "Designer";
  row.url = "https://jobs.example/p";
  row.ats = "lever";
  row.park_reason = "needs_answer";
  row.parked_at = core::format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(parked_at));
  return row;
}

TEST(ViewChanges, ComesJustAfterTheViewMovesOnByItself) {
  struct Case {
    const char* name;
    std::function<void(StateFixture&)> arrange;
    // When the view first changes, from now; nothing: never by itself.
    std::optional<core::Duration> change;
  } const cases[] = {
      {"nothing that counts: rows, queue and notices stay as they are",
       [](StateFixture& f) {
         f.state.jobs.queue.push_back(worker::QueuedPick{testing::pick("q", "Initech"), {}});
         f.state.rows.today.push_back(
             worker::LogRow{"r", "9:05a", "Sent · Acme", worker::LogMark::Receipt, "Acme"});
       },
       std::nullopt},
      {"a held pick counts down its whole seconds",
       [](StateFixture& f) { f.hold("p", "Acme", 300s).expires_at += 400ms; }, 400ms},
      {"a code deadline on a whole second changes at once",
       [](StateFixture& f) {
         auto& held = f.hold("p", "Acme", 600s);
         // Countdowns round down to whole seconds. At exactly 120 s left the view shows that
         // second for this instant alone, and any time later it shows 119, hence a change after 0
         // ns. By the same rule 999 ms left already reads 00:00 and has nothing more to change.
         held.code_deadline = f.now() + 120s;
       },
       0ns},
      {"a deadline that has passed stands still at 00:00", [](StateFixture& f) { f.hold("p", "Acme", -5s); },
       std::nullopt},
      {"so does the last second before it",
       [](StateFixture& f) { f.hold("p", "Acme", 0s).expires_at += 999ms; }, std::nullopt},
      {"one second left changes at once", [](StateFixture& f) { f.hold("p", "Acme", 1s); }, 0ns},
      {"a reviewer edit's note ends",
       [](StateFixture& f) { f.hold("p", "Acme", -5s).edited_until = f.now() + 3500ms; }, 3500ms},
      {"an update snooze ends",
       [](StateFixture& f) {
         f.state.panel.update_offer = worker::UpdateOffer{"0.2.0", "notes", std::nullopt};
         // The snooze names the version on offer, so it hides the offer until it runs out.
         f.state.config.update_snoozed = config::UpdateSnooze{"0.2.0", f.now() + 2h};
       },
       2h},
      {"the snooze of another version hides nothing",
       [](StateFixture& f) {
         f.state.panel.update_offer = worker::UpdateOffer{"0.2.0", "notes", std::nullopt};
         f.state.config.update_snoozed = config::UpdateSnooze{"0.1.9", f.now() + 2h};
       },
       std::nullopt},
      {"just now becomes 1m ago",
       [](StateFixture& f) { f.state.needs.rows.push_back(parked_row(f.now() - 59700ms)); }, 300ms},
      {"2h ago becomes 3h ago",
       [](StateFixture& f) { f.state.needs.rows.push_back(parked_row(f.now() - 2h - 10min)); }, 50min},
      {"yesterday lasts until two days",
       [](StateFixture& f) { f.state.needs.rows.push_back(parked_row(f.now() - 30h)); }, 18h},
      {"a park stamped in the future is just now for a minute after it",
       [](StateFixture& f) { f.state.needs.rows.push_back(parked_row(f.now() + 10s)); }, 70s},
      {"the earliest of several",
       [](StateFixture& f) {
         // This row alone would change in 30 s, when its age reaches a minute. The pick below has
         // 90.75 s left and drops a second after 750 ms, so it decides.
         f.state.needs.rows.push_back(parked_row(f.now() - 30s));
         f.hold("p", "Acme", 90s).expires_at += 750ms;
       },
       750ms},
      {"times count on the server's clock",
       [](StateFixture& f) {
         // The server is 30 s ahead, which leaves the first pick 70.25 s and puts the second 10 s
         // past its deadline. Were the offset ignored, the second would have exactly 20 s left and
         // the change would come at once instead of after 250 ms.
         f.state.run.clock_offset = {30, 0};
         f.hold("p", "Acme", 100s).expires_at += 250ms;
         f.hold("q", "Initech", 20s);  // already past on the server's clock
       },
       250ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateFixture f;
    c.arrange(f);
    const core::WallTime now = f.now();
    const auto changes = view_changes_in(f.state, now);
    if (!c.change) {
      EXPECT_FALSE(changes);
      // 72 hours lie well beyond the longest change in the table, 18 hours.
      EXPECT_EQ(view_text(f, now + 72h), view_text(f, now));
      continue;
    }
    ASSERT_TRUE(changes);
    // Just past the moment, never before it, and never so far past that a second's countdown is missed.
    EXPECT_GT(*changes, *c.change);
    EXPECT_LE(*changes, *c.change + 20ms);
    // Together with the next check this pins the change from both sides. For a change after 0 ns
    // it looks one nanosecond into the past, where 120 s and a nanosecond still round down to 120.
    EXPECT_EQ(view_text(f, now + *c.change - 1ns), view_text(f, now));
    EXPECT_NE(view_text(f, now + *changes), view_text(f, now));
  }
}

}  // namespace
}  // namespace ombrel::panel
