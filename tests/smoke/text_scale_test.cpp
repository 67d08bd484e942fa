// The desktop's text scale reaches the panel's page as a zoom: GNOME's Large Text raises the font resolution
// that GTK reads (as GDK_DPI_SCALE does), and WebKit zooms the page by it, so at 125 % the page is 288 of
// its own pixels wide. At every text scale the panel window follows its page: as tall as the page's box at
// that zoom, up to what the screen holds, with the page scrolling inside where it holds more. On the pairing
// screen "Pair" and "Sign in with email instead" are on the screen and inside the window, the page scrolled
// as a person scrolls it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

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

}  // namespace
}  // namespace ombrel::startup
