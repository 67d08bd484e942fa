// The notices commands and the browser set-up card's retry, through the invoke handler.
#include <gtest/gtest.h>

#include "panel/notice_commands.hpp"
#include "panel_harness.hpp"
#include "sidecar/setup_card.hpp"
#include "support/wait.hpp"

namespace ombrel::panel {
namespace {

using namespace std::chrono_literals;
using testing::PanelHarness;

// Real UUIDs, because the commands that take an id refuse anything else before they look for the
// notice.
constexpr const char* kA = "00000000-0000-4000-8000-00000000000a";
constexpr const char* kB = "00000000-0000-4000-8000-00000000000b";

// The title is built from the id before the test adjusts the rest, so `n-mid` gets `Saved n-mid`.
worker::Notice notice(std::string id, worker::NoticeSeverity severity, core::WallTime created) {
  worker::Notice n;
  n.id = std::move(id);
  n.kind = worker::NoticeKind::LockboxSaved;
  n.severity = severity;
  n.title = "Saved " + n.id;
  n.created_at = created;
  return n;
}

TEST(NoticesCommands, ListPutsNeedsYouFirstAndSaysHowOld) {
  PanelHarness p(testing::PanelOptions{.manual_clock = true});
  const core::WallTime now = p.h.clock().wall_now();
  {
    // The state handle lives only in this block and is let go before the command below needs the
    // state.
    auto state = p.h.state();
    // The ages give one example of each wording: 59 seconds is `just now`, 3600 is `1h ago` and
    // 172800, two times 86400, is `2d ago`. These ids need not be UUIDs, as they are put straight
    // into the state and no command takes them.
    state->notices = {notice("i-new", worker::NoticeSeverity::Info, now - 59s),
                      notice("n-mid", worker::NoticeSeverity::NeedsYou, now - 3'600s),
                      notice("i-old", worker::NoticeSeverity::Info, now - 172'800s),
                      notice("gone", worker::NoticeSeverity::NeedsYou, now - 60s)};
    state->notices[1].link = worker::NoticeLink{"p-1"};
    state->notices[1].resolved_at = now;
    state->notices[1].read = true;
    state->notices[1].names = {"n-mid"};
    // Dismissed notices are left out of the list whatever their severity, so four notices give
    // three rows.
    state->notices[3].dismissed = true;
  }
  const auto reply = p.call("notices_list");
  ASSERT_TRUE(reply.ok);
  // An ordered parse keeps the keys as they were sent, so the dump below also checks their order.
  const auto rows = nlohmann::ordered_json::parse(reply.text);
  ASSERT_EQ(rows.size(), 3U);
  // This notice leads although `i-new` is newer and although it is itself read and resolved:
  // severity alone puts it first.
  EXPECT_EQ(
      rows[0].dump(),
      R"({"id":"n-mid","kind":"lockbox_saved","severity":"needs_you","title":"Saved n-mid","detail":null,)"
      R"("ago":"1h ago","read":true,"link":{"pick_id":"p-1"},"resolved":true,"portal_host":null,)"
      R"("names":["n-mid"]})");
  EXPECT_EQ(rows[1]["id"], "i-new");
  EXPECT_EQ(rows[1]["ago"], "just now");
  EXPECT_EQ(rows[2]["ago"], "2d ago");
  EXPECT_EQ(p.pushes(), 0U);

  PanelHarness empty;
  EXPECT_EQ(empty.call("notices_list").text, "[]");
}

TEST(NoticesCommands, MarkingAndDismissingPushAndAnswerForUnknownIds) {
  PanelHarness p(testing::PanelOptions{.real_push = true});
  const core::WallTime now = p.h.clock().wall_now();
  {
    auto state = p.h.state();
    state->notices = {notice(kA, worker::NoticeSeverity::Info, now),
                      notice(kB, worker::NoticeSeverity::Info, now)};
    // One read and one unread to begin with, so marking the first unread must bring the count to
    // 2.
    state->notices[0].read = true;
  }
  // Takes the count from the last view the page was sent, not from the state, so each check also
  // shows that the command pushed.
  const auto unread = [&] { return p.last_view()["notices_unread"].get<int>(); };

  EXPECT_TRUE(p.call("notices_mark_read", fmt::format(R"({{"id":"{}","read":false}})", kA)).ok);
  EXPECT_EQ(unread(), 2);
  EXPECT_TRUE(p.call("notices_mark_all_read").ok);
  EXPECT_EQ(unread(), 0);

  EXPECT_TRUE(p.call("notices_dismiss", fmt::format(R"({{"id":"{}"}})", kA)).ok);
  // The first dismissal took the notice out of the state, so dismissing it again, or marking it
  // read, finds nothing and answers E_NOT_FOUND.
  const auto second = p.call("notices_dismiss", fmt::format(R"({{"id":"{}"}})", kA));
  EXPECT_EQ(second.text, "E_NOT_FOUND");
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(p.call("notices_mark_read", fmt::format(R"({{"id":"{}","read":true}})", kA)).text, "E_NOT_FOUND");
  EXPECT_EQ(p.h.state()->notices.size(), 1U);
  // Every one of the five pushed, found or not.
  EXPECT_EQ(p.h.shell.emitted().size(), 5U);

  // Loaded from disk: the dismissal and the read mark must both have been saved.
  const auto saved = worker::load_notices(p.h.data.path());
  ASSERT_EQ(saved.size(), 1U);
  EXPECT_EQ(saved[0].id, kB);
  EXPECT_TRUE(saved[0].read);

  PanelHarness empty;
  // With no notices there is nothing to mark, yet the command succeeds and still pushes.
  EXPECT_TRUE(empty.call("notices_mark_all_read").ok);
  EXPECT_EQ(empty.pushes(), 1U);
}

TEST(NoticesCommands, AnIdMatchesItsNoticeWhateverTheCaseOrFormOfTheUuid) {
  // The id of kA written with a capital, in braces, as a URN and without hyphens.
  const std::string forms[] = {
      "00000000-0000-4000-8000-00000000000A",
      "{00000000-0000-4000-8000-00000000000a}",
      "urn:uuid:00000000-0000-4000-8000-00000000000A",
      "0000000000004000800000000000000a",
  };
  for (const auto& form : forms) {
    // A new harness for each form, because the round ends by dismissing the notice.
    PanelHarness p;
    const core::WallTime now = p.h.clock().wall_now();
    {
      auto state = p.h.state();
      // The wanted notice stands second, so a match that simply took the first one would fail.
      state->notices = {notice(kB, worker::NoticeSeverity::Info, now),
                        notice(kA, worker::NoticeSeverity::NeedsYou, now)};
      // The kind is changed so that the report command gets as far as looking for the crash
      // marker.
      state->notices[1].kind = worker::NoticeKind::SidecarCrash;
    }
    EXPECT_TRUE(p.call("notices_mark_read", fmt::format(R"({{"id":"{}","read":true}})", form)).ok) << form;
    EXPECT_TRUE(p.h.state()->notices[1].read) << form;
    // The engine-crash notice is found; only the crash marker is missing.
    EXPECT_EQ(p.call("notices_send_report", fmt::format(R"({{"id":"{}"}})", form)).text,
              "E_NO_CRASH_RECORDED")
        << form;
    // Dismissal comes last, as the two commands before it need the notice to be there.
    EXPECT_TRUE(p.call("notices_dismiss", fmt::format(R"({{"id":"{}"}})", form)).ok) << form;
    ASSERT_EQ(p.h.state()->notices.size(), 1U) << form;
    EXPECT_EQ(p.h.state()->notices[0].id, kB) << form;
  }
}

TEST(SetupCard, RetryStartsOneDownloadOnlyFromAFailedCard) {
  PanelHarness p;
  // With no card at all, a retry is accepted but does nothing and pushes nothing.
  EXPECT_TRUE(p.call("retry_setup").ok);
  EXPECT_EQ(p.pushes(), 0U);

  // A card that is still in its first run is left as it is, so a second press cannot start another
  // download beside the running one.
  p.h.state()->panel.setup_card = sidecar::first_run_card();
  EXPECT_TRUE(p.call("retry_setup").ok);
  EXPECT_EQ(p.h.state()->panel.setup_card, sidecar::first_run_card());
  EXPECT_EQ(p.pushes(), 0U);

  // Failed: back to the starting card at once, then the download runs (here it fails again: no
  // interpreter) and leaves the failed card with the "Try again" button enabled.
  p.h.state()->panel.setup_card = sidecar::SetupCard{"Could not download the browser", "Try again.",
                                                     "E_SETUP_OFFLINE", std::nullopt, false};
  EXPECT_TRUE(p.call("retry_setup").ok);
  EXPECT_GE(p.pushes(), 1U);
  EXPECT_EQ(p.h.recorder->calls().front(), "push_state");
  ASSERT_TRUE(ombrel::testing::eventually([&] {
    // Reads the state anew on each poll and lets it go at the end, so the download can write its
    // result in between. Both conditions are needed: the card no longer busy and the install flag
    // cleared.
    const auto state = p.h.app->worker_state->read();
    return state->panel.setup_card && !state->panel.setup_card->busy && !p.h.app->install_running.load();
  }));
  EXPECT_EQ(p.h.state()->panel.setup_card->headline, "Could not download the browser");
  EXPECT_EQ(p.h.state()->panel.setup_card->percent, std::nullopt);
  // At least two pushes, one for the starting card and one for the failed card that replaced it.
  EXPECT_GE(p.pushes(), 2U);
}

}  // namespace
}  // namespace ombrel::panel
