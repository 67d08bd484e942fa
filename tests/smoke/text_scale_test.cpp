// The desktop's text scale reaches the panel's page as a zoom: GNOME's Large Text raises the font resolution
// that GTK reads (as GDK_DPI_SCALE does), and WebKit zooms the page by it, so at 125 % the page is 288 of
// its own pixels wide. At every text scale the panel window follows its page: as tall as the page's box at
// that zoom, up to what the screen holds, with the page scrolling inside where it holds more. On the pairing
// screen "Pair" and "Sign in with email instead" are on the screen and inside the window, the page scrolled
// as a person scrolls it. On the main panel, every control Tab reaches shows its focus ring, whole.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "api/needs_you.hpp"
#include "platform/panel_assets.hpp"
#include "smoke/real_panel.hpp"

namespace ombrel::startup {
namespace {

using namespace std::chrono_literals;

// Where a button of the page shows, in the page's pixels from the view's top-left corner, after the page's
// box is scrolled to it as a person scrolls (only a box that scrolls on its own): its edges, the part of the
// page's box that shows, the page's width and its box's height.
std::string where_is(const std::string& name) {
  return R"(
    const control = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === )" +
         nlohmann::json(name).dump() + R"();
    const box = document.querySelector('[data-screen="pairing"]');
    if (!control || !box) return null;
    const shown = () => {
      const frame = box.getBoundingClientRect();
      return {top: frame.top + box.clientTop, bottom: frame.top + box.clientTop + box.clientHeight};
    };
    if (["auto", "scroll"].includes(getComputedStyle(box).overflowY)) {
      const rect = control.getBoundingClientRect();
      if (rect.bottom > shown().bottom) box.scrollTop += rect.bottom - shown().bottom;
      if (rect.top < shown().top) box.scrollTop -= shown().top - rect.top;
    }
    const rect = control.getBoundingClientRect();
    return {top: rect.top, bottom: rect.bottom, left: rect.left, right: rect.right,
            shownTop: shown().top, shownBottom: shown().bottom, pageWidth: innerWidth,
            boxHeight: Math.ceil(box.getBoundingClientRect().height),
            documentScrolled: document.scrollingElement.scrollTop};)";
}

// The panel window's inner height, and whether it lies on its monitor's screen; asked on the main thread.
struct Placed {
  std::uint32_t height = 0;
  bool on_screen = false;
  std::uint32_t work_area_height = 0;
};

Placed placed(platform::GtkWindowShell& shell) {
  auto answer = std::make_shared<std::promise<Placed>>();
  auto future = answer->get_future();
  shell.post_to_main([&shell, answer] {
    Placed result;
    const auto window = shell.find_window("main");
    const auto position = window ? window->outer_position() : platform::Result<platform::PhysicalPosition>{};
    const auto outer = window ? window->outer_size() : platform::Result<platform::PhysicalSize>{};
    const auto inner = window ? window->inner_size() : platform::Result<platform::PhysicalSize>{};
    const auto monitor =
        window ? window->current_monitor() : platform::Result<std::optional<platform::Monitor>>{};
    if (position && outer && inner && monitor && monitor->has_value()) {
      const auto& screen = (*monitor)->bounds;
      result.height = inner->height;
      result.work_area_height = (*monitor)->work_area.size.height;
      result.on_screen =
          position->x >= screen.position.x && position->y >= screen.position.y &&
          position->x + std::int64_t{outer->width} <= screen.position.x + std::int64_t{screen.size.width} &&
          position->y + std::int64_t{outer->height} <= screen.position.y + std::int64_t{screen.size.height};
    }
    answer->set_value(result);
  });
  return future.wait_for(60s) == std::future_status::ready ? future.get() : Placed{};
}

// Sets the desktop's font resolution while the panel runs, 96 at a text scale of 100 %, as the desktop's
// settings do.
void set_text_scale(platform::GtkWindowShell& shell, double scale) {
  shell.post_to_main([scale] {
    g_object_set(gtk_settings_get_default(), "gtk-xft-dpi", static_cast<int>(std::lround(96 * scale * 1024)),
                 nullptr);
  });
}

// What is wrong at one text scale, one line each; empty when nothing is.
std::vector<std::string> faults_at(platform::GtkWindowShell& shell, double scale) {
  std::vector<std::string> faults;
  const Placed window = placed(shell);
  // The panel is as tall as the page's box at its zoom, up to the tallest page or what the work area
  // holds within its 8-pixel margins (the test's screen has scale 1).
  const double tallest = std::min(640 * scale, window.work_area_height - 16.0);
  if (!window.on_screen) faults.push_back("the window is not on the screen");
  for (const std::string name : {"Pair", "Sign in with email instead"}) {
    const auto answer = run_in_page(shell, where_is(name), 10s);
    const auto at = nlohmann::json::parse(answer.value_or("null"), nullptr, false);
    if (!at.is_object()) {
      faults.push_back("no \"" + name + "\" on the pairing screen");
      continue;
    }
    const double expected_height = std::min(std::ceil(at["boxHeight"].get<double>() * scale), tallest);
    std::ostringstream out;
    out << "\"" << name << "\" in the page's pixels " << at.dump() << "; the window " << window.height
        << " high, expected " << expected_height;
    if (std::abs(window.height - expected_height) > 1)
      faults.push_back("the window does not follow the page: " + out.str());
    const bool in_window = at["left"].get<double>() >= 0 && at["right"].get<double>() * scale <= 360.5 &&
                           at["top"].get<double>() >= 0 &&
                           at["bottom"].get<double>() * scale <= window.height + 0.5;
    const bool in_box = at["top"].get<double>() >= at["shownTop"].get<double>() - 0.5 &&
                        at["bottom"].get<double>() <= at["shownBottom"].get<double>() + 0.5;
    if (!in_window || !in_box || at["documentScrolled"].get<double>() != 0)
      faults.push_back("out of the window: " + out.str());
  }
  return faults;
}

// Adds what is still wrong at one text scale after a generous wait, each line led by the scale.
void check_at(platform::GtkWindowShell& shell, double scale, std::vector<std::string>& faults) {
  const std::string at = "at " + std::to_string(static_cast<int>(scale * 100)) + " %: ";
  const auto page_width = std::to_string(static_cast<int>(std::floor(360 / scale)));
  if (!page_shows(shell,
                  R"(document.querySelector('[data-screen="pairing"]') && innerWidth === )" + page_width)) {
    faults.push_back(at + "no pairing screen " + page_width + " of the page's pixels wide");
    return;
  }
  std::vector<std::string> last;
  if (!ombrel::testing::eventually(
          [&] {
            last = faults_at(shell, scale);
            return last.empty();
          },
          120s)) {
    for (const auto& fault : last) faults.push_back(at + fault);
  }
}

// The panel started on a desktop at each text scale; and the scale changed while it runs (the person picked
// a smaller text size, say).
TEST(TextScale, ThePanelFollowsItsPageAndPairingIsInReachAtEveryDesktopTextScale) {
  if (!have_display()) GTEST_SKIP() << "no display";
  const auto context = generated_context(assets::panel());
  ASSERT_TRUE(context.has_value()) << context.error();
  std::vector<std::string> faults;
  for (const double scale : {1.0, 1.25, 1.5, 2.0}) {
    // Before the panel's window and page exist: the desktop was at this scale when the worker started.
    g_object_set(gtk_settings_get_default(), "gtk-xft-dpi", static_cast<int>(std::lround(96 * scale * 1024)),
                 nullptr);
    RealPanel panel(*context, "");
    platform::GtkWindowShell& shell = panel.shell();
    const auto status = panel.run([&] {
      check_at(shell, scale, faults);
      if (scale != 2.0) return;
      set_text_scale(shell, 1.25);
      check_at(shell, 1.25, faults);
    });
    ASSERT_TRUE(status.has_value()) << status.error();
  }
  // The tests after this one in the same process start at 100 %.
  g_object_set(gtk_settings_get_default(), "gtk-xft-dpi", 96 * 1024, nullptr);
  EXPECT_EQ(faults, std::vector<std::string>{});
}

// The control with the focus once the browser and the page have brought it into view (two frames on):
// its name, whether it is the panel's last Tab stop, whether it shows a focus ring, and whether that ring
// shows whole, inside the window and every box around it that cuts what runs past it; null when no control
// has the focus. The ring is the control's own outline where that is drawn, else one drawn on what follows it
// (a switch's track, a slider's thumb).
constexpr std::string_view kFocusedControl = R"(
  await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  const control = document.activeElement;
  if (!control || control === document.body) return null;
  control.dataset.tabStop ??= String(Math.random());
  const seen = (element) => {
    for (let at = element; at; at = at.parentElement) {
      const style = getComputedStyle(at);
      if (style.opacity === "0" || style.visibility === "hidden") return false;
    }
    return true;
  };
  const next = control.nextElementSibling;
  let ring = null;
  for (const element of [control, ...(next ? [next, ...next.querySelectorAll("*")] : [])]) {
    const style = getComputedStyle(element);
    const width = parseFloat(style.outlineWidth) || 0;
    if (style.outlineStyle === "none" || width <= 0 || !seen(element)) continue;
    const reach = Math.max(0, width + (parseFloat(style.outlineOffset) || 0));
    const drawn = element.getBoundingClientRect();
    ring = {top: Math.min(ring?.top ?? Infinity, drawn.top - reach),
            bottom: Math.max(ring?.bottom ?? -Infinity, drawn.bottom + reach),
            left: Math.min(ring?.left ?? Infinity, drawn.left - reach),
            right: Math.max(ring?.right ?? -Infinity, drawn.right + reach)};
    if (element === control) break;
  }
  const shown = {top: 0, bottom: innerHeight, left: 0, right: innerWidth};
  for (let box = control.parentElement; box; box = box.parentElement) {
    const {overflowX, overflowY} = getComputedStyle(box);
    if (overflowX === "visible" && overflowY === "visible") continue;
    const frame = box.getBoundingClientRect();
    const top = frame.top + box.clientTop, left = frame.left + box.clientLeft;
    shown.top = Math.max(shown.top, top);
    shown.bottom = Math.min(shown.bottom, top + box.clientHeight);
    shown.left = Math.max(shown.left, left);
    shown.right = Math.min(shown.right, left + box.clientWidth);
  }
  const whole = ring !== null && ring.top >= shown.top - 0.5 && ring.bottom <= shown.bottom + 0.5 &&
      ring.left >= shown.left - 0.5 && ring.right <= shown.right + 0.5;
  const name = control.getAttribute("placeholder") ?? control.getAttribute("aria-label") ?? control.textContent.trim();
  const stops = [...document.querySelectorAll("button, input, select, textarea, a[href], [tabindex]")].filter(
      (each) => each.tabIndex >= 0 && !each.disabled && !each.closest("[hidden], [inert]") &&
          each.getClientRects().length > 0);
  return {name, key: control.dataset.tabStop, last: control === stops.pop(), ring: ring !== null, whole,
          at: ring, shown};)";

constexpr std::string_view kAnswerField = "Type your answer";
constexpr std::string_view kDateField = "When can you start?";
constexpr std::string_view kKeepAwake = "Keep the computer awake while the worker runs";
constexpr std::string_view kAnswerFields =
    R"([...document.querySelectorAll('input[placeholder="Type your answer"], input[type="date"]')])";

// Picks parked on a question each, answered by typing, and one answered with a date among them: far more of
// them than the window holds.
std::vector<api::NeedsYouRow> questions(int count) {
  std::vector<api::NeedsYouRow> rows;
  for (int i = 1; i <= count; ++i) {
    api::NeedsYouRow row;
    row.pick_id = "p-" + std::to_string(i);
    row.company = "Company " + std::to_string(i);
    row.title = "Engineer";
    row.url = "https://jobs.example.com/" + std::to_string(i);
    row.ats = "greenhouse";
    row.park_reason = "needs_answer";
    row.reason_text = "A question we could not answer";
    const bool date = i == count / 2;
    row.question_text = date ? std::string(kDateField) : "What is your notice period?";
    row.kind = date ? "date" : "text";
    rows.push_back(std::move(row));
  }
  return rows;
}

// What Tab reached going once through the panel from its top.
struct TabWalk {
  std::vector<std::string> faults;
  std::set<std::string> names;
};

// Tabs through the panel from its top to its last control: the controls that did not show their focus ring
// whole, one line each, and the names of all it reached. A date field keeps the focus for a few Tabs, one
// for each of its parts.
TabWalk tab_through(platform::GtkWindowShell& shell) {
  constexpr int kMostTabsInOneControl = 6;
  TabWalk walk;
  std::string previous;
  int tabs_in_control = 0;
  for (int stop = 0; stop < 200; ++stop) {
    (void)run_in_page(shell, "window.focusBefore = document.activeElement; return true;");
    type_keys(shell, {GDK_KEY_Tab});
    (void)ombrel::testing::eventually(
        [&] {
          return run_in_page(shell, "return document.activeElement !== window.focusBefore;", 10s) == "true";
        },
        5s);
    const auto answer = run_in_page(shell, std::string(kFocusedControl));
    const auto seen = nlohmann::json::parse(answer.value_or("undefined"), nullptr, false);
    if (!seen.is_object()) {
      walk.faults.push_back("the focus left the panel after " + std::to_string(stop + 1) + " stops");
      break;
    }
    const std::string key = seen.value("key", "");
    tabs_in_control = key == previous ? tabs_in_control + 1 : 1;
    previous = key;
    if (tabs_in_control > kMostTabsInOneControl) {
      walk.faults.push_back("Tab stays on " + seen.value("name", ""));
      break;
    }
    walk.names.insert(seen.value("name", ""));
    if (!seen.value("ring", false))
      walk.faults.push_back("shows no focus ring: " + seen.dump());
    else if (!seen.value("whole", false))
      walk.faults.push_back("cut: " + seen.dump());
    if (seen.value("last", false) && tabs_in_control == 1) break;
  }
  return walk;
}

// A paired worker with many picks waiting for an answer, its panel on the Needs you tab, at the desktop's
// usual text size in a 640-pixel window and at large text: Tab, going through the whole panel, brings each
// control whole into view with its focus ring, not only the caret of a field or the box of a checkbox drawn
// as a switch; and every control shows a ring, a date field too, whichever of its parts has the focus.
TEST(TextScale, EveryControlTabReachesShowsItsFocusRingWhole) {
  if (!have_display()) GTEST_SKIP() << "no display";
  const auto context = generated_context(assets::panel());
  ASSERT_TRUE(context.has_value()) << context.error();
  constexpr int kRows = 6;
  std::vector<std::string> faults;
  for (const double scale : {1.0, 1.25, 2.0}) {
    const std::string at = "at " + std::to_string(static_cast<int>(scale * 100)) + " %: ";
    g_object_set(gtk_settings_get_default(), "gtk-xft-dpi", static_cast<int>(std::lround(96 * scale * 1024)),
                 nullptr);
    RealPanel panel(*context, "");
    platform::GtkWindowShell& shell = panel.shell();
    const app::AppHandle& app = panel.app();
    make_paired(app);
    {
      auto state = app->worker_state->lock();
      state->needs.rows = questions(kRows);
      state->panel.active_tab = worker::PanelTab::NeedsYou;
    }
    TabWalk walk;
    const auto status = panel.run([&] {
      const std::string fields(kAnswerFields);
      if (!page_shows(shell, fields + ".length === " + std::to_string(kRows)) || !show_panel(shell, app)) {
        faults.push_back(at + "the panel did not show its answer fields");
        return;
      }
      // The last field lies below the window's edge, or the test shows nothing.
      if (!page_shows(shell, fields + ".pop().getBoundingClientRect().top > innerHeight")) {
        faults.push_back(at + "every answer field fits the window");
        return;
      }
      walk = tab_through(shell);
      for (auto& fault : walk.faults) faults.push_back(at + fault);
    });
    ASSERT_TRUE(status.has_value()) << status.error();
    for (const std::string_view name : {kAnswerField, kDateField, kKeepAwake}) {
      EXPECT_TRUE(walk.names.contains(std::string(name))) << at << "Tab did not reach \"" << name << "\"";
    }
  }
  g_object_set(gtk_settings_get_default(), "gtk-xft-dpi", 96 * 1024, nullptr);
  EXPECT_EQ(faults, std::vector<std::string>{});
}

}  // namespace
}  // namespace ombrel::startup
