// The command table through the invoke handler, as the page calls it: names, argument refusals, the
// inline commands, run control, notices and the set-up card.
#include "panel/dispatch.hpp"

#include <gtest/gtest.h>

#include "app/panel_reveal.hpp"
#include "config/config.hpp"
#include "panel/run_commands.hpp"
#include "panel_harness.hpp"
#include "portal/index.hpp"
#include "support/wait.hpp"

namespace ombrel::panel {
namespace {

using platform::InvokeOutcome;
using testing::PanelHarness;
using testing::PanelOptions;

// Commands with nothing to return answer JSON `null`, hence the default.
InvokeOutcome ok(std::string json = "null") { return {true, std::move(json)}; }
InvokeOutcome refused(std::string text) { return {false, std::move(text)}; }

void expect_outcome(const InvokeOutcome& got, const InvokeOutcome& want, const std::string& what) {
  EXPECT_EQ(got.ok, want.ok) << what << ": " << got.text;
  EXPECT_EQ(got.text, want.text) << what;
}

TEST(Dispatch, NamesMatchExactly) {
  PanelHarness p;
  // The name is quoted back with its trailing space, which is why the expected text has two spaces
  // before `not found`.
  expect_outcome(p.call("set_paused ", R"({"paused":true})"), refused("Command set_paused  not found"),
                 "trailing");
  expect_outcome(p.call("Set_paused", R"({"paused":true})"), refused("Command Set_paused not found"),
                 "capital");
  // Neither near miss reached the real command.
  EXPECT_FALSE(p.h.state()->run.paused);
  // Every name of the table answers, none with "not found".
  for (const auto& command : command_table()) {
    const auto& name = command.name;
    // Left out of the sweep; its answer is checked next to retry_now further down.
    if (name == "trigger_test_panic") continue;
    // Empty arguments are enough: a command that needs some answers with a missing key, which
    // still shows that its name was found. All the commands run on one harness, so what one
    // changes is there for the next.
    const auto outcome = p.call(std::string(name), "{}");
    EXPECT_EQ(outcome.text.find("not found"), std::string::npos) << name << ": " << outcome.text;
  }
}

TEST(Dispatch, RefusedArgumentsNeverRunTheBody) {
  struct Case {
    std::string command, args, error;
  };
  // Argument names are matched in camelCase and with their exact case, so `URL` does not stand in
  // for `url`. The number cases sit at the edges of u32: -1 is below it, 4294967296 is one more
  // than its largest value 4294967295, and 12.5 is refused as a type and not rounded.
  const Case cases[] = {
      {"set_paused", "{}", "command set_paused missing required key paused"},
      {"set_paused", R"({"paused":"yes"})",
       R"(invalid args `paused` for command `set_paused`: invalid type: string "yes", expected a boolean)"},
      {"set_paused", R"({"paused":null})",
       "invalid args `paused` for command `set_paused`: invalid type: null, expected a boolean"},
      {"set_tab", R"({"tab":"settings"})",
       "invalid args `tab` for command `set_tab`: unknown variant `settings`, expected one of `queue`, "
       "`today`, "
       "`skipped`, `needs_you`"},
      {"set_pace", R"({"perHour":-1})",
       "invalid args `perHour` for command `set_pace`: invalid value: integer `-1`, "
       "expected u32"},
      {"set_pace", R"({"perHour":12.5})",
       "invalid args `perHour` for command `set_pace`: invalid type: floating point `12.5`, expected u32"},
      {"set_panel_height", R"({"height":4294967296})",
       "invalid args `height` for command `set_panel_height`: invalid value: integer `4294967296`, expected "
       "u32"},
      {"report_panel_metrics", R"({"innerWidth":360,"innerHeight":"tall","devicePixelRatio":2})",
       R"(invalid args `innerHeight` for command `report_panel_metrics`: invalid type: string "tall", expected f64)"},
      {"report_panel_metrics", R"({"innerWidth":360})",
       "command report_panel_metrics missing required key innerHeight"},
      {"notices_mark_read", R"({"id":"00000000-0000-4000-8000-00000000000a"})",
       "command notices_mark_read missing required key read"},
      // Notice ids are UUIDs: anything else is refused before the command looks for the notice.
      {"notices_mark_read", R"({"id":"x","read":true})",
       R"(invalid args `id` for command `notices_mark_read`: invalid value: string "x", expected a UUID)"},
      {"notices_dismiss", R"({"id":"00000000-0000-4000-8000-00000000000g"})",
       "invalid args `id` for command `notices_dismiss`: invalid value: string "
       R"("00000000-0000-4000-8000-00000000000g", expected a UUID)"},
      {"notices_dismiss", R"({"id":7})",
       "invalid args `id` for command `notices_dismiss`: invalid type: integer `7`, expected a UUID"},
      {"notices_send_report", R"({"id":""})",
       R"(invalid args `id` for command `notices_send_report`: invalid value: string "", expected a UUID)"},
      {"notices_send_report", R"({"id":null})",
       "invalid args `id` for command `notices_send_report`: invalid type: null, expected a UUID"},
      {"open_external", R"({"URL":"https://app.ombrel.com/"})",
       "command open_external missing required key url"},
  };
  // All the cases share one harness, so the checks after the loop cover every one of them: a
  // single body that ran would show as a push, a changed height, an opened address or another tab.
  PanelHarness p;
  for (const auto& c : cases) expect_outcome(p.call(c.command, c.args), refused(c.error), c.command + c.args);
  EXPECT_EQ(p.pushes(), 0U);
  EXPECT_EQ(p.h.app->panel_height.load(), 640U);
  EXPECT_TRUE(p.h.opener.opened().empty());
  EXPECT_EQ(p.h.state()->panel.active_tab, worker::PanelTab::Queue);
}

TEST(InlineCommands, PanelHeightIsClampedAndAppliedOnlyToAVisiblePanel) {
  PanelHarness p;
  auto& panel = p.h.panel();
  // Pairs of asked and stored height: 150 rises to 200, 1000 drops to 640, and 400 lies within the
  // range and stays. The panel is hidden, so the height is only stored and the window gets no
  // call.
  const std::pair<std::uint32_t, std::uint32_t> hidden[] = {{150, 200}, {1000, 640}, {400, 400}};
  for (const auto& [asked, stored] : hidden) {
    expect_outcome(p.call("set_panel_height", fmt::format(R"({{"height":{}}})", asked)), ok(), "hidden");
    EXPECT_EQ(p.h.app->panel_height.load(), stored);
  }
  EXPECT_TRUE(panel.calls.empty());

  // Visibility is held twice, in the fake window and in the app's own flag, so the test sets both
  // to stand for a shown panel.
  panel.state.visible = true;
  p.h.app->panel_visible.store(true);
  expect_outcome(p.call("set_panel_height", R"({"height":480})"), ok(), "visible");
  EXPECT_EQ(panel.calls, (std::vector<std::string>{"set_inner_size(360x480)"}));

  expect_outcome(p.call("hide_panel"), ok(), "hide");
  EXPECT_FALSE(panel.state.visible);
  EXPECT_FALSE(p.h.app->panel_visible.load());  // the refresher stops sending it views
  // Hiding still succeeds once the window no longer exists.
  p.h.shell.remove_window("main");
  expect_outcome(p.call("hide_panel"), ok(), "no window");
}

// With larger text the page's pixels are larger: the window is the page's height at its zoom.
TEST(InlineCommands, PanelHeightIsThePagesHeightAtTheDesktopsTextScale) {
  PanelHarness p;
  auto& panel = p.h.panel();
  panel.state.page_zoom = 1.25;
  panel.state.visible = true;
  p.h.app->panel_visible.store(true);
  expect_outcome(p.call("set_panel_height", R"({"height":512})"), ok(), "visible");
  // The stored height stays in page pixels, 512, and only the window call is scaled: 512 times
  // 1.25 is 640. The width stays 360.
  EXPECT_EQ(p.h.app->panel_height.load(), 512U);
  EXPECT_EQ(panel.calls, (std::vector<std::string>{"set_inner_size(360x640)"}));
  EXPECT_EQ(panel.state.view_size, (platform::LogicalSize{360, 800}));
}

TEST(InlineCommands, TheFirstHeightReportShowsAPanelThatWaitedForThePage) {
  PanelHarness p({.paired = false, .manual_clock = true, .page_drawn = false});
  // Nothing is shown yet because the page has not drawn; the request waits for the first height
  // report.
  app::show_panel_once_drawn(p.h.app);
  EXPECT_FALSE(p.h.panel().state.visible);
  expect_outcome(p.call("set_panel_height", R"({"height":412})"), ok(), "first report");
  EXPECT_TRUE(p.h.panel().state.visible);
  // Shown at the height the page reported, never first at the default one.
  EXPECT_EQ(p.h.panel().calls, (std::vector<std::string>{"set_inner_size(360x412)", "show", "focus"}));
}

TEST(InlineCommands, OpenExternalAdmitsTheWebAppAndTheSavedJobSitesOnly) {
  PanelHarness p;
  // One saved job site, so its host is admitted below while another host under the same domain,
  // `globex.wd1`, is not.
  ASSERT_TRUE(portal::write_index(
      p.h.data.path(),
      {portal::PortalRow{"acme.wd5.myworkdayjobs.com", "me", portal::PortalStatus::Ok, std::nullopt,
                         portal::PortalSource::Panel, "2025-01-01T00:00:00Z"}}));
  const std::pair<std::string, bool> cases[] = {
      {"https://app.ombrel.com/app/settings#worker", true},
      {"https://www.app.ombrel.com/", true},
      {"https://www.google.com/chrome/", true},
      {"https://acme.wd5.myworkdayjobs.com", true},
      {"https://ACME.wd5.myworkdayjobs.com/en-US/jobs", true},
      {"http://app.ombrel.com/", false},
      {"https://app.ombrel.com.evil.example/", false},
      {"https://app.ombrel.com@evil.example/", false},
      {"http://acme.wd5.myworkdayjobs.com", false},
      {"https://acme.wd5.myworkdayjobs.com:8443/", false},
      {"https://me@acme.wd5.myworkdayjobs.com/", false},
      {"https://globex.wd1.myworkdayjobs.com", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
  };
  std::vector<std::string> expected_opened;
  for (const auto& [url, allowed] : cases) {
    const auto outcome = p.call("open_external", nlohmann::json{{"url", url}}.dump());
    expect_outcome(outcome, allowed ? ok() : refused("refused: not a Ombrel URL"), url);
    if (allowed) expected_opened.push_back(url);
  }
  // Compares the whole list, so a refused address never reached the opener, and each admitted one
  // reached it once, in order and exactly as the page wrote it, capitals included.
  EXPECT_EQ(p.h.opener.opened(), expected_opened);

  // A failure of the opener is passed on to the page as the command's own error text.
  p.h.opener.fail_with("no browser");
  expect_outcome(p.call("open_external", R"({"url":"https://app.ombrel.com/"})"), refused("no browser"),
                 "opener");
}

TEST(InlineCommands, PanelMetricsAreLoggedInShortestForm) {
  // A whole number loses its fraction in the log, 360.0 becoming `360`, while 610.5 is kept as it
  // is.
  PanelHarness p;
  expect_outcome(
      p.call("report_panel_metrics", R"({"innerWidth":360.0,"innerHeight":610.5,"devicePixelRatio":2})"),
      ok(), "metrics");
  EXPECT_TRUE(
      p.capture.sink().contains("panel_metrics: innerWidth=360 innerHeight=610.5 devicePixelRatio=2"));
}

TEST(RunControl, PauseIsPushedThenSyncedWhenPaired) {
  // Declared before the harness, whose queue_state hook refers to it, so that it outlives the
  // hook. Switching it later makes the same harness go offline.
  std::atomic<bool> fail_sync{false};
  PanelHarness p(PanelOptions{.adjust = [&](app::Collaborators& c) {
    // The hook already in place is copied first because the next statement replaces it. The new
    // one still calls it, so a sync that is made to fail is recorded as well.
    auto record = c.queue_state;
    c.queue_state = [&, record](const api::ApiClient& client,
                                std::string_view action) -> std::expected<void, api::ApiError> {
      (void)record(client, action);
      if (fail_sync) return std::unexpected(api::ApiError::unreachable());
      return {};
    };
  }});
  expect_outcome(p.call("set_paused", R"({"paused":true})"), ok(), "pause");
  EXPECT_TRUE(p.h.state()->run.paused);
  // The order matters: the page sees the paused state before the server is told, so a slow sync
  // does not hold up the panel.
  EXPECT_EQ(p.h.recorder->calls(), (std::vector<std::string>{"push_state", "queue_state pause"}));

  fail_sync = true;
  // A failed sync neither refuses the command nor undoes the change: the run is resumed locally
  // and the failure only goes to the log.
  expect_outcome(p.call("set_paused", R"({"paused":false})"), ok(), "resume offline");
  EXPECT_FALSE(p.h.state()->run.paused);
  EXPECT_TRUE(p.capture.sink().contains("could not sync pause: E_UNREACHABLE"));

  // Without a pairing the change is still made and pushed, but no sync is tried.
  PanelHarness unpaired(PanelOptions{.paired = false});
  expect_outcome(unpaired.call("set_paused", R"({"paused":true})"), ok(), "unpaired");
  EXPECT_EQ(unpaired.h.recorder->calls(), (std::vector<std::string>{"push_state"}));
}

TEST(RunControl, TabsPushOnlyForNeedsYouAfterItsRefresh) {
  PanelHarness p;
  // The needs-you refresh goes to the backend, so both the list and the session it asks for get
  // prepared replies.
  p.backend.reply(
      "/rest/v1/rpc/needs_you_list",
      {.body = R"([{"pick_id":"p1","company":"Acme","title":"Engineer","url":"https://x","ats":"lever"}])"});
  p.backend.reply("/functions/v1/worker-register/session",
                  {.body = R"({"access_token":"at","refresh_token":"rt","expires_at":4102444800})"});
  expect_outcome(p.call("set_tab", R"({"tab":"today"})"), ok(), "today");
  EXPECT_EQ(p.h.state()->panel.active_tab, worker::PanelTab::Today);
  // Changing to an ordinary tab stores the choice without a push.
  EXPECT_EQ(p.pushes(), 0U);

  expect_outcome(p.call("set_tab", R"({"tab":"needs_you"})"), ok(), "needs_you");
  // Exactly one push. The row is in the state and loading is off again by the time the command
  // answers.
  EXPECT_EQ(p.pushes(), 1U);
  const auto state = p.h.state();
  EXPECT_EQ(state->panel.active_tab, worker::PanelTab::NeedsYou);
  ASSERT_EQ(state->needs.rows.size(), 1U);
  EXPECT_FALSE(state->needs.loading);
}

TEST(RunControl, PaceSnapsToTheNearestAllowedValueAndIsSaved) {
  // The allowed values seen here are 6, 12 and 20, and a tie goes to the lower one: 9 is 3 away
  // from both 6 and 12 and gives 6, and 16 is 4 away from both 12 and 20 and gives 12. One more
  // tips it over, so 10 gives 12 and 17 gives 20. Anything outside the range lands on the nearest
  // end.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 6},   {9, 6},   {10, 12},       {12, 12},
                                                           {16, 12}, {17, 20}, {4'000'000, 20}};
  for (const auto& [asked, stored] : cases) EXPECT_EQ(snap_pace(asked), stored) << asked;

  PanelHarness p;
  expect_outcome(p.call("set_pace", R"({"perHour":17})"), ok(), "pace");
  EXPECT_EQ(p.h.state()->config.pace_per_hour, 20U);
  EXPECT_TRUE(p.h.state()->config.pace_chosen_here);
  // Read back from disk, since the state alone would not show that the choice was saved. The
  // pace_chosen_here mark has to be saved along with the value.
  const config::Config saved = config::load(p.h.data.path());
  EXPECT_EQ(saved.pace_per_hour, 20U);
  EXPECT_TRUE(saved.pace_chosen_here);
  EXPECT_EQ(p.pushes(), 1U);
}

TEST(RunControl, KeepAwakeSavesTheSettingAndTakesOrDropsTheAssertion) {
  PanelHarness p;
  // Sets the guard up as wanted and busy and applies it, so that one assertion is held and turning
  // the setting off has something to drop.
  p.h.app->keep_awake_guard->with([](awake::KeepAwake& guard) {
    guard.wanted = true;
    guard.busy = true;
    awake::apply(guard);
  });
  ASSERT_EQ(p.h.power.counts().held, 1);
  expect_outcome(p.call("set_keep_awake", R"({"on":false})"), ok(), "off");
  EXPECT_EQ(p.h.power.counts().held, 0);
  EXPECT_FALSE(config::load(p.h.data.path()).keep_awake);
  // Nothing in the test touches the guard in between, so the command alone has to take the
  // assertion again.
  expect_outcome(p.call("set_keep_awake", R"({"on":true})"), ok(), "on");
  EXPECT_EQ(p.h.power.counts().held, 1);
  EXPECT_TRUE(p.h.state()->config.keep_awake);
  EXPECT_EQ(p.pushes(), 2U);
}

TEST(RunControl, RetryNowAsksForAPullAndClearsTheError) {
  PanelHarness p;
  p.h.state()->run.last_error_code = "E_ENGINE_UNAVAILABLE";
  expect_outcome(p.call("retry_now"), ok(), "retry");
  EXPECT_TRUE(p.h.state()->intake.pull_now);
  EXPECT_FALSE(p.h.state()->run.last_error_code);
  // A second retry succeeds and pushes too, though the error is already cleared and a pull already
  // asked for.
  expect_outcome(p.call("retry_now"), ok(), "again");
  EXPECT_EQ(p.pushes(), 2U);
  expect_outcome(p.call("trigger_test_panic"), refused("E_DEV_ONLY"), "panic");
}

TEST(StatePush, GetStateAnswersWhatAPushCarriesAndChangesNothing) {
  PanelHarness p(PanelOptions{.real_push = true});
  p.h.state()->run.paused = true;
  const auto reply = p.call("get_state");
  ASSERT_TRUE(reply.ok) << reply.text;
  // Reading the state emits nothing. The push that follows must carry the very same text, byte for
  // byte, so the page can treat both as one kind of view.
  EXPECT_TRUE(p.h.shell.emitted().empty());
  startup::push_state(p.h.app);
  ASSERT_EQ(p.h.shell.emitted().size(), 1U);
  EXPECT_EQ(p.h.shell.emitted()[0].event, "worker://state");
  EXPECT_EQ(p.h.shell.emitted()[0].payload_json, reply.text);
  EXPECT_EQ(nlohmann::json::parse(reply.text)["run_state"], "paused");

  // Two changes in quick succession: the page ends with the later one.
  expect_outcome(p.call("set_paused", R"({"paused":false})"), ok(), "resume");
  expect_outcome(p.call("set_pace", R"({"perHour":6})"), ok(), "pace");
  // Both changes are checked in the last view, since each push carries the whole state and the
  // later one must not lose the earlier change.
  EXPECT_EQ(p.last_view()["settings"]["pace_per_hour"], 6);
  EXPECT_EQ(p.last_view()["paused"], false);
}

TEST(StatePush, AViewThePageCannotTakeIsLoggedAndNotEmitted) {
  PanelHarness p(PanelOptions{.real_push = true});
  // Collects the failed-push lines logged so far and checks the level and target of each on the
  // way. It reads the whole log, so the count adds up over the test.
  const auto failed_pushes = [&] {
    std::vector<std::string> lines;
    for (const auto& record : p.capture.sink().records()) {
      if (!record.message.starts_with("could not push state")) continue;
      EXPECT_EQ(record.level, log::Level::Debug);
      EXPECT_EQ(record.target, "ombrel_worker_lib");
      lines.push_back(record.message);
    }
    return lines;
  };
  // In UTF-8 the byte E9 opens a three-byte sequence and needs two continuation bytes after it;
  // here an `s` follows, so the text cannot be valid.
  p.h.state()->resumes.kit_error = "could not read r\xe9sum\xe9.pdf";  // Latin-1, not UTF-8
  startup::push_state(p.h.app);
  EXPECT_TRUE(p.h.shell.emitted().empty());
  EXPECT_EQ(failed_pushes(),
            (std::vector<std::string>{"could not push state to the panel: the view is not valid UTF-8"}));

  // The next push carries the newer state.
  p.h.state()->resumes.kit_error.reset();
  startup::push_state(p.h.app);
  ASSERT_EQ(p.h.shell.emitted().size(), 1U);
  EXPECT_EQ(p.last_view()["resume_kit_error"], nullptr);
  // Still the one line from before: the second push logged no failure.
  EXPECT_EQ(failed_pushes().size(), 1U);
}

TEST(StatePush, AChangedPushSendsOnlyAViewThatDiffersFromTheLastOneThePageGot) {
  PanelHarness p(PanelOptions{.real_push = true, .manual_clock = true});
  const auto sent = [&] { return p.h.shell.emitted().size(); };
  // The return value says whether a view was sent. The first call sends because the page has
  // nothing yet; the second finds the same view and sends nothing.
  EXPECT_TRUE(startup::push_changed_state(p.h.app));  // nothing sent yet
  EXPECT_FALSE(startup::push_changed_state(p.h.app));
  EXPECT_EQ(sent(), 1U);
  // A command pushes the paused view; the state then goes back to the view sent before. The page shows
  // the paused one, so the view it should show now is a change.
  p.h.state()->run.paused = true;
  startup::push_state(p.h.app);
  p.h.state()->run.paused = false;
  EXPECT_TRUE(startup::push_changed_state(p.h.app));
  // Three in all: the first view, the paused one from the plain push, and the return to the
  // unpaused one. A comparison with only the last changed push would have missed the third.
  EXPECT_EQ(sent(), 3U);
  EXPECT_EQ(p.last_view()["paused"], false);
  EXPECT_FALSE(startup::push_changed_state(p.h.app));
  EXPECT_EQ(sent(), 3U);
}

TEST(StatePush, APushWakesNoTaskWaitingForAChange) {
  PanelHarness p(PanelOptions{.real_push = true});
  // The generation is what marks a change for waiting tasks. If a push raised it, a task that
  // pushes after each change would keep waking itself.
  const auto before = p.h.app->worker_state->changes().generation();
  startup::push_state(p.h.app);
  EXPECT_EQ(p.h.app->worker_state->changes().generation(), before);
}

}  // namespace
}  // namespace ombrel::panel
