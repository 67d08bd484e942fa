// The program's own window shell, panel page, bridge, command table and state push on a virtual display:
// the embedded page loads in WebKitGTK, shows the pairing screen of an unpaired worker, follows a push,
// gets a refused argument back as its error, pairs from the keyboard against a fake backend, and its window
// follows the height of what the page draws; a paired worker's panel shows its content from its first frame.
// Only the long-lived tasks are stand-ins (no engine). Without a display the tests skip.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/tray_wiring.hpp"
#include "core/identity.hpp"
#include "fakes/backend/fake_backend.hpp"
#include "fakes/engine/engine_pool.hpp"
#include "platform/gtk/gtk_window_shell.hpp"
#include "platform/panel_assets.hpp"
#include "smoke/real_panel.hpp"
#include "startup/generated_context.hpp"
#include "startup/panel_bridge.hpp"
#include "startup/startup.hpp"
#include "support/app_harness.hpp"
#include "support/paint_watch.hpp"
#include "support/processes.hpp"
#include "support/scratch.hpp"
#include "support/wait.hpp"

namespace ombrel::startup {
namespace {

using namespace std::chrono_literals;

TEST(PanelSmoke, TheRealPageShowsPairingFollowsAPushAndGetsRefusals) {
  if (!have_display()) GTEST_SKIP() << "no display";
  const auto context = generated_context(assets::panel());
  ASSERT_TRUE(context.has_value()) << context.error();
  RealPanel panel(*context, "");
  platform::GtkWindowShell& shell = panel.shell();
  const app::AppHandle& app = panel.app();

  std::optional<std::string> screen_from_get_state;
  std::optional<std::string> refusal;
  bool showed_pairing = false;
  // What the page held when the pairing screen did not show, with the error screen's details if it
  // showed that (they are only reachable through its copy button).
  std::string page_held;
  bool followed_push = false;
  bool square_corners = false;
  // What the screen showed while the error line went and while it came back.
  std::vector<std::optional<ombrel::testing::WindowFrames>> resizes;
  const auto status = panel.run([&] {
    showed_pairing = page_shows(shell, R"(document.querySelector('[data-screen="pairing"]'))");
    if (!showed_pairing) {
      page_held = run_in_page(shell, R"(
            let details = "";
            const copy = [...document.querySelectorAll("button")].find((b) => b.textContent === "Copy details");
            if (copy) {
              Object.defineProperty(navigator, "clipboard",
                {value: {writeText: async (text) => { details = text; }}, configurable: true});
              // The button hands the text over within its click.
              copy.click();
            }
            return document.readyState + " " + document.body.textContent.slice(0, 2000) + " " + details;)")
                      .value_or("(no answer)");
    }
    screen_from_get_state =
        run_in_page(shell, R"(return (await window.ombrel.invoke("get_state", {})).screen;)");
    refusal = run_in_page(shell, R"(
      try { await window.ombrel.invoke("set_paused", {paused: "yes"}); return "resolved"; }
      catch (error) { return String(error); })");

    app->worker_state->lock()->panel.pairing_error = "E_PAIRING_INVALID";
    push_state(app);
    followed_push = page_shows(shell, R"(document.body.innerText.includes("That code did not match"))");

    // No compositor runs on the test's display: the window can't be transparent, and the page draws its
    // box with square corners, as the whole window.
    square_corners = page_shows(shell, R"(document.documentElement.dataset.opaqueWindow !== undefined &&
        getComputedStyle(document.querySelector(".screen")).borderTopLeftRadius === "0px")");

    // Without its error line the box is shorter, then taller again: the window follows it frame by frame.
    for (const bool error : {false, true}) {
      ombrel::testing::WindowWatch watch(::getpid());
      if (!watch.watching()) break;
      app->worker_state->lock()->panel.pairing_error =
          error ? std::optional<std::string>("E_PAIRING_INVALID") : std::nullopt;
      push_state(app);
      (void)page_shows(shell, std::string(error ? "" : "!") +
                                  R"(document.body.innerText.includes("That code did not match"))");
      (void)ombrel::testing::eventually([&] { return window_height(shell) == app->panel_height.load(); },
                                        60s);
      resizes.push_back(watch.stop());
    }
  });

  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(showed_pairing) << "the pairing screen did not show; the page held: " << page_held;
  EXPECT_EQ(screen_from_get_state, R"("pairing")");
  EXPECT_EQ(
      refusal,
      R"("invalid args `paused` for command `set_paused`: invalid type: string \"yes\", expected a boolean")");
  EXPECT_TRUE(followed_push) << "the pushed pairing error did not show";
  EXPECT_TRUE(square_corners) << "the page on an opaque window drew rounded corners";
  EXPECT_FALSE(app->worker_state->read()->run.paused);
  ASSERT_EQ(resizes.size(), 2U) << "the window was not watched";
  for (const auto& frames : resizes) {
    ASSERT_TRUE(frames.has_value());
    EXPECT_TRUE(frames->always_drawn()) << frames->line;
    EXPECT_EQ(frames->cut, 0) << "the window was not as tall as the box drawn in it: " << frames->line;
  }
}

// The page's web process, a child of this one; nothing when there is none.
std::optional<pid_t> web_process() {
  const auto found = ombrel::testing::child_processes(::getpid(), "WebKitWebProcess");
  return found.empty() ? std::nullopt : std::optional<pid_t>(found.front());
}

// A busy machine keeps the page's web process from running for a while, just as it has laid out its first
// view and before it has drawn it in the shown window: the panel comes into view only once the page has
// drawn, and is drawn from its first moment on the screen.
TEST(PanelSmoke, ThePanelWaitsForAPageThatABusyMachineKeepsFromDrawing) {
  if (!have_display()) GTEST_SKIP() << "no display";
  const auto context = generated_context(assets::panel());
  ASSERT_TRUE(context.has_value()) << context.error();
  // The page's first height report (it has laid out its first view) is held until the test lets it go.
  struct Held {
    std::mutex mutex;
    std::optional<std::pair<platform::InvokeRequest, platform::InvokeReply>> report;
    bool let_go = false;
  };
  auto held = std::make_shared<Held>();
  RealPanel panel(*context, "",
                  [held](const app::AppHandle& app, const platform::InvokeRequest& request,
                         const platform::InvokeReply& reply) {
                    std::lock_guard lock(held->mutex);
                    if (request.command != "set_panel_height" || held->let_go)
                      return invoke_handler(app, request, reply);
                    if (!held->report) held->report.emplace(request, reply);
                    return true;
                  });
  platform::GtkWindowShell& shell = panel.shell();
  const app::AppHandle& app = panel.app();

  std::optional<pid_t> stopped;
  bool shown_while_stopped = true;
  std::optional<ombrel::testing::WindowFrames> frames;
  const auto status = panel.run([&] {
    if (!ombrel::testing::eventually(
            [&] {
              std::lock_guard lock(held->mutex);
              return held->report.has_value();
            },
            120s))
      return;
    stopped = web_process();
    if (!stopped || ::kill(*stopped, SIGSTOP) != 0) return;
    ombrel::testing::WindowWatch watch(::getpid(), 1000ms);
    if (watch.ready()) {
      shell.post_to_main([held, app] {
        std::lock_guard lock(held->mutex);
        held->let_go = true;
        (void)invoke_handler(app, held->report->first, held->report->second);
      });
      // Well past any moment a quiet machine would give the page.
      shown_while_stopped = watch.watching(6s);
    }
    ::kill(*stopped, SIGCONT);
    frames = watch.stop(60s);
  });

  ASSERT_TRUE(status.has_value()) << status.error();
  ASSERT_TRUE(stopped.has_value()) << "the page did not report its first view, or has no web process";
  EXPECT_FALSE(shown_while_stopped) << "the window came into view while its page could not draw";
  ASSERT_TRUE(frames.has_value());
  EXPECT_TRUE(frames->always_drawn()) << frames->line;
  EXPECT_EQ(frames->cut, 0) << frames->line;
}

// Where the tabs area of the main panel shows in the window, in the page's pixels (the test's screen and
// text scale are 1, so in the window's pixels too); nothing when the page shows none.
struct Area {
  int x = 0, y = 0, width = 0, height = 0;
};

std::optional<Area> tabs_area(platform::GtkWindowShell& shell) {
  const auto answer = run_in_page(shell, R"(
    const area = document.querySelector(".tabs-area");
    if (!area) return null;
    const rect = area.getBoundingClientRect();
    return [rect.left, rect.top, rect.width, rect.height].map(Math.round);)");
  const auto at = nlohmann::json::parse(answer.value_or("null"), nullptr, false);
  if (!at.is_array() || at.size() != 4) return std::nullopt;
  return Area{at[0].get<int>(), at[1].get<int>(), at[2].get<int>(), at[3].get<int>()};
}

// How the main panel came to be expanded before it was first shown.
struct ExpandedStart {
  std::string name;
  bool compact_first;  // a current job made it compact, and the job ended while the panel was hidden
};

// A paired worker's panel, shown for the first time as a second start shows it: its first frame with
// anything drawn shows the body of the panel (the tabs, the tab's content), not the header over an empty
// body that fills in later. Whether the panel was expanded from its start, or became so while hidden.
TEST(PanelSmoke, ThePairedPanelsFirstFrameShowsItsContent) {
  if (!have_display()) GTEST_SKIP() << "no display";
  const auto context = generated_context(assets::panel());
  ASSERT_TRUE(context.has_value()) << context.error();
  for (const ExpandedStart& start :
       {ExpandedStart{"expanded from the start", false}, ExpandedStart{"expanded while hidden", true}}) {
    SCOPED_TRACE(start.name);
    ombrel::testing::ScratchDir shots;
    RealPanel panel(*context, "");
    platform::GtkWindowShell& shell = panel.shell();
    const app::AppHandle& app = panel.app();
    make_paired(app);
    if (start.compact_first) app->worker_state->lock()->card.heading = "Acme";

    bool laid_out = false;
    bool shown = false;
    std::optional<Area> area;
    std::optional<ombrel::testing::WindowFrames> first;
    std::optional<ombrel::testing::WindowFrames> settled;
    const auto status = panel.run([&] {
      if (start.compact_first) {
        if (!page_shows(shell, R"(document.querySelector(".footer-line"))")) return;
        app->worker_state->lock()->card.heading.reset();
        push_state(app);
      }
      laid_out = page_shows(shell, R"(document.querySelector(".tabs-area [role=tab]"))");
      if (!laid_out) return;
      {
        ombrel::testing::WindowWatch watch(::getpid(), 1000ms, shots.path() / "first.ppm");
        if (!watch.ready()) return;
        shown = show_panel(shell, app) && watch.watching();
        first = watch.stop(60s);
      }
      // What the panel shows once nothing in it moves any more.
      if (!page_shows(shell, R"(document.querySelector(".tabs-area")?.getAnimations().length === 0)")) return;
      area = tabs_area(shell);
      ombrel::testing::WindowWatch watch(::getpid(), 0ms, shots.path() / "settled.ppm");
      if (watch.ready() && watch.watching()) settled = watch.stop(60s);
    });

    ASSERT_TRUE(status.has_value()) << status.error();
    ASSERT_TRUE(laid_out) << "the page did not lay out the expanded main panel";
    ASSERT_TRUE(shown) << "the panel did not come into view";
    ASSERT_TRUE(first.has_value() && settled.has_value()) << "the window was not watched";
    EXPECT_TRUE(first->always_drawn()) << first->line;
    ASSERT_TRUE(area.has_value()) << "the page shows no tabs area";
    const auto first_shot = ombrel::testing::read_shot(shots.path() / "first.ppm");
    const auto settled_shot = ombrel::testing::read_shot(shots.path() / "settled.ppm");
    ASSERT_TRUE(first_shot.has_value() && settled_shot.has_value()) << first->line << "\n" << settled->line;
    const long drawn = settled_shot->edges(area->x, area->y, area->width, area->height);
    const long at_first = first_shot->edges(area->x, area->y, area->width, area->height);
    // The tabs' names and the tab's content are drawn with hundreds of edges; a body faded out has next
    // to none.
    ASSERT_GT(drawn, 100) << "the settled panel shows little in its tabs area";
    EXPECT_GE(at_first, drawn / 2) << "the first frame showed " << at_first << " edges in the tabs area, the "
                                   << "settled panel " << drawn << " (" << first->line << ")";
  }
}

// Hides or shows the panel as the tray item and a second start do; call it off the main thread. Whether
// the panel took the state asked for within the deadline.
bool hide_panel_now(platform::GtkWindowShell& shell, const app::AppHandle& app) {
  shell.post_to_main([&shell, app] {
    if (const auto window = shell.find_window("main")) app::hide_panel(app, *window);
  });
  return ombrel::testing::eventually([&] { return !app->panel_visible.load(); }, 60s);
}

// Who sends the page the view that changed while the panel was hidden, and when.
enum class Push : std::uint8_t {
  AtTheHide,       // at once after the hide (a command's push)
  AsItShows,       // as the panel shows, racing the show (a command's or the refresher's push)
  ByTheShowAlone,  // nobody but the show itself
};

struct HiddenChange {
  std::string name;
  Push push;
};

// A panel seen compact (a job filling), hidden, its job ended while hidden, shown again by a second start:
// its first frame shows the panel as it is, as it stands once settled: never the compact panel it was
// before the hide (the view's last frame, or a page not yet sent the change), nor the header over an
// empty body with the tabs fading in. Each way runs a few times: the page and the window race, and a wrong
// order shows only now and then.
TEST(PanelSmoke, APanelChangedWhileHiddenShowsAWholePanelFromItsFirstFrame) {
  if (!have_display()) GTEST_SKIP() << "no display";
  const auto context = generated_context(assets::panel());
  ASSERT_TRUE(context.has_value()) << context.error();
  constexpr int kRounds = 3;
  for (const HiddenChange& change : {HiddenChange{"pushed at the hide", Push::AtTheHide},
                                     HiddenChange{"pushed as it shows", Push::AsItShows},
                                     HiddenChange{"sent by the show alone", Push::ByTheShowAlone}}) {
    SCOPED_TRACE(change.name);
    ombrel::testing::ScratchDir shots;
    RealPanel panel(*context, "");
    platform::GtkWindowShell& shell = panel.shell();
    const app::AppHandle& app = panel.app();
    make_paired(app);

    struct Round {
      bool compact_seen = false;
      bool hidden = false;
      bool shown = false;
      std::optional<ombrel::testing::WindowFrames> first;
      std::optional<ombrel::testing::WindowFrames> settled;
      std::optional<Area> area;
    };
    std::vector<Round> rounds(kRounds);
    const auto status = panel.run([&] {
      for (int index = 0; index < kRounds; ++index) {
        Round& round = rounds[static_cast<std::size_t>(index)];
        const std::string tag = std::to_string(index);
        // The person sees the compact card of a job filling.
        app->worker_state->lock()->card.heading = "Acme";
        push_state(app);
        if (!page_shows(shell, R"(document.querySelector(".footer-line"))")) return;
        if (!show_panel(shell, app)) return;
        round.compact_seen = page_shows(shell, R"(document.visibilityState === "visible" &&
            document.querySelector(".footer-line") !== null)");
        if (!round.compact_seen) return;
        // Hidden by the tray item; the job ends meanwhile.
        round.hidden = hide_panel_now(shell, app);
        if (!round.hidden) return;
        app->worker_state->lock()->card.heading.reset();
        if (change.push == Push::AtTheHide) {
          push_state(app);
          if (!page_shows(shell, R"(document.querySelector(".tabs-area [role=tab]"))")) return;
        }
        {
          ombrel::testing::WindowWatch watch(::getpid(), 1000ms, shots.path() / ("first" + tag + ".ppm"));
          if (!watch.ready()) return;
          shell.post_to_main([app] { app::show_panel_once_drawn(app); });
          if (change.push == Push::AsItShows) (void)push_changed_state(app);
          round.shown = ombrel::testing::eventually([&] { return app->panel_visible.load(); }, 120s) &&
                        watch.watching();
          round.first = watch.stop(60s);
        }
        if (!page_shows(shell, R"(document.querySelector(".tabs-area [role=tab]") !== null &&
            document.querySelector(".tabs-area").getAnimations().length === 0)"))
          return;
        round.area = tabs_area(shell);
        ombrel::testing::WindowWatch watch(::getpid(), 0ms, shots.path() / ("settled" + tag + ".ppm"));
        if (watch.ready() && watch.watching()) round.settled = watch.stop(60s);
        if (!hide_panel_now(shell, app)) return;
      }
    });

    ASSERT_TRUE(status.has_value()) << status.error();
    for (int index = 0; index < kRounds; ++index) {
      SCOPED_TRACE("show " + std::to_string(index + 1));
      const Round& round = rounds[static_cast<std::size_t>(index)];
      const std::string tag = std::to_string(index);
      ASSERT_TRUE(round.compact_seen) << "the compact panel did not show";
      ASSERT_TRUE(round.hidden) << "the panel did not hide";
      ASSERT_TRUE(round.shown) << "the panel did not come into view again";
      ASSERT_TRUE(round.first.has_value() && round.settled.has_value()) << "the window was not watched";
      EXPECT_TRUE(round.first->always_drawn()) << round.first->line;
      ASSERT_TRUE(round.area.has_value()) << "the page shows no tabs area";
      const auto first_shot = ombrel::testing::read_shot(shots.path() / ("first" + tag + ".ppm"));
      const auto settled_shot = ombrel::testing::read_shot(shots.path() / ("settled" + tag + ".ppm"));
      ASSERT_TRUE(first_shot.has_value() && settled_shot.has_value()) << round.first->line << "\n"
                                                                      << round.settled->line;
      // A band under the header, where the tabs draw and a compact panel its card: a body empty or faded
      // out shows next to no edges there, where either draws hundreds.
      const Area band{round.area->x, round.area->y, round.area->width, 80};
      const long drawn = settled_shot->edges(band.x, band.y, band.width, band.height);
      const long at_first = first_shot->edges(band.x, band.y, band.width, band.height);
      ASSERT_GT(drawn, 100) << "the settled panel shows little under its header";
      EXPECT_GE(at_first, drawn / 4) << "the first frame showed " << at_first
                                     << " edges under the header, the "
                                     << "settled panel " << drawn << " (" << round.first->line << ")";
      // Below the header the first frame is the settled panel but for what still loads as it shows (a
      // placeholder where a count comes): the compact panel shown instead leaves about a tenth unlike.
      EXPECT_GE(first_shot->alike(*settled_shot, round.area->y), 0.98)
          << "the first frame, " << first_shot->width << "x" << first_shot->height
          << ", is not the settled panel, " << settled_shot->width << "x" << settled_shot->height << " ("
          << round.first->line << ")";
    }
  }
}

// A code typed as digits and Enter.
std::vector<guint> code_keys(std::string_view digits) {
  std::vector<guint> keys;
  for (const char digit : digits) keys.push_back(GDK_KEY_0 + static_cast<guint>(digit - '0'));
  keys.push_back(GDK_KEY_Return);
  return keys;
}

// The person types a code that the account refuses, then the right one from the keyboard alone: the
// second code reaches the backend whole, not as digits typed over the first code's last box.
TEST(PanelSmoke, ACodeTypedAfterARefusedOneIsSentWhole) {
  if (!have_display()) GTEST_SKIP() << "no display";
  fakes::FakeBackend backend;
  constexpr std::string_view kRegister = "/functions/v1/worker-register";
  const std::string refused = R"({"error":{"code":"E_PAIRING_INVALID","message":"no such code"}})";
  backend.reply(std::string(kRegister), {.status = 400, .body = refused});
  const auto context = generated_context(assets::panel());
  ASSERT_TRUE(context.has_value()) << context.error();
  RealPanel panel(*context, backend.base_url());
  platform::GtkWindowShell& shell = panel.shell();

  bool ready = false;
  bool refusal_shown = false;
  const auto status = panel.run([&] {
    // The first box has the focus once the screen shows.
    ready = page_shows(
        shell, R"(document.activeElement?.getAttribute("aria-label") === "Pairing code digit 1 of 6")");
    if (!ready) return;
    type_keys(shell, code_keys("123456"));
    refusal_shown = backend.wait_for_count(kRegister, 1, 60s) &&
                    page_shows(shell, R"(document.body.innerText.includes("That code did not match"))");
    if (!refusal_shown) return;
    type_keys(shell, code_keys("987654"));
    backend.wait_for_count(kRegister, 2, 60s);
  });

  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_TRUE(ready) << "the pairing screen did not show with its first box focused";
  EXPECT_TRUE(refusal_shown) << "the refused code's line did not show";
  std::vector<std::string> codes;
  for (const auto& request : backend.requests_to(kRegister)) {
    codes.push_back(nlohmann::json::parse(request.body).value("code", ""));
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"123456", "987654"}));
}

// A failure that is not a refusal (the backend answers 503) keeps the typed code, so Enter sends it again;
// a refusal of that code empties the boxes and puts the focus in the first.
TEST(PanelSmoke, ACodeStaysAfterAFailureThatIsNotARefusalAndGoesAfterARefusal) {
  if (!have_display()) GTEST_SKIP() << "no display";
  fakes::FakeBackend backend;
  constexpr std::string_view kRegister = "/functions/v1/worker-register";
  const std::string refused = R"({"error":{"code":"E_PAIRING_INVALID","message":"no such code"}})";
  backend.script(std::string(kRegister), {{.status = 503}, {.status = 400, .body = refused}});
  const auto context = generated_context(assets::panel());
  ASSERT_TRUE(context.has_value()) << context.error();
  RealPanel panel(*context, backend.base_url());
  platform::GtkWindowShell& shell = panel.shell();
  const std::string digits =
      R"([...document.querySelectorAll(".code-box")].map((box) => box.value).join(""))";

  bool ready = false;
  bool failure_shown = false;
  std::optional<std::string> kept;
  bool refusal_emptied = false;
  const auto status = panel.run([&] {
    ready = page_shows(
        shell, R"(document.activeElement?.getAttribute("aria-label") === "Pairing code digit 1 of 6")");
    if (!ready) return;
    type_keys(shell, code_keys("123456"));
    failure_shown = backend.wait_for_count(kRegister, 1, 60s) &&
                    page_shows(shell, R"(document.body.innerText.includes("Could not reach Ombrel"))");
    if (!failure_shown) return;
    kept = run_in_page(shell, "return " + digits + ";");
    // Enter in the last box, which kept the focus, sends the kept code again.
    type_keys(shell, {GDK_KEY_Return});
    if (!backend.wait_for_count(kRegister, 2, 60s)) return;
    refusal_emptied = page_shows(
        shell, R"(document.body.innerText.includes("That code did not match") && )" + digits + R"( === "" &&
        document.activeElement?.getAttribute("aria-label") === "Pairing code digit 1 of 6")");
  });

  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_TRUE(ready) << "the pairing screen did not show with its first box focused";
  EXPECT_TRUE(failure_shown) << "the failure's line did not show";
  EXPECT_EQ(kept, R"("123456")") << "the typed code did not stay after a failure that is not a refusal";
  std::vector<std::string> codes;
  for (const auto& request : backend.requests_to(kRegister)) {
    codes.push_back(nlohmann::json::parse(request.body).value("code", ""));
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"123456", "123456"}));
  EXPECT_TRUE(refusal_emptied) << "the refused code did not leave the boxes empty with the first focused";
}

}  // namespace
}  // namespace ombrel::startup
