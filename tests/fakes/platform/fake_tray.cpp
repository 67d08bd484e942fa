/*
 * Holds a tray's description in memory and lets a test play the person using it. Changes go
 * through check() first, so a wrong thread is reported and a scripted failure leaves spec_ as it
 * was. click() and choose() run the callbacks that came with the spec, directly on the calling
 * thread.
 */
#include "fakes/platform/fake_tray.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "fakes/platform/fake_window_shell.hpp"

namespace ombrel::platform::fakes {

FakeTray::FakeTray(TraySpec spec, const FakeWindowShell& shell) : spec_(std::move(spec)), shell_(shell) {}

Status FakeTray::check(std::string_view operation) const {
  shell_.expect_main_thread(operation);
  // Names are compared exactly with the text each setter passes, such as "set_tooltip".
  if (std::ranges::find(failing, operation) != failing.end())
    return failure(fmt::format("{} failed", operation));
  return {};
}

const TrayMenuItem* FakeTray::item(std::string_view item_id) const {
  // A linear search in menu order, so the first of two equal ids is found; null means there is
  // none.
  for (const auto& entry : spec_.menu) {
    if (entry.id == item_id) return &entry;
  }
  return nullptr;
}

TrayMenuItem* FakeTray::find(std::string_view item_id) {
  for (auto& entry : spec_.menu) {
    if (entry.id == item_id) return &entry;
  }
  return nullptr;
}

void FakeTray::click(TrayClick click) const {
  shell_.expect_main_thread("tray click");
  // A spec without a callback is allowed, and the click then does nothing.
  if (spec_.on_click) spec_.on_click(click);
}

void FakeTray::choose(std::string_view item_id) const {
  shell_.expect_main_thread("tray menu");
  if (spec_.on_menu) spec_.on_menu(item_id);
}

Status FakeTray::set_icon(TrayImage icon) {
  ++icon_sets;
  if (auto s = check("set_icon"); !s) return s;
  spec_.icon = std::move(icon);
  return {};
}

Status FakeTray::set_icon_as_template(bool is_template) {
  ++template_sets;
  if (auto s = check("set_icon_as_template"); !s) return s;
  spec_.icon_is_template = is_template;
  return {};
}

Status FakeTray::set_tooltip(std::string text) {
  ++tooltip_sets;
  if (auto s = check("set_tooltip"); !s) return s;
  spec_.tooltip = std::move(text);
  return {};
}

Status FakeTray::set_menu_item_text(std::string_view item_id, std::string text) {
  // Counts attempts rather than changes: a scripted failure or an unknown id still adds one.
  ++menu_text_sets;
  if (auto s = check("set_menu_item_text"); !s) return s;
  TrayMenuItem* entry = find(item_id);
  if (!entry) return failure(fmt::format("no menu item {}", item_id));
  entry->text = std::move(text);
  return {};
}

Status FakeTray::set_menu_item_enabled(std::string_view item_id, bool enabled) {
  if (auto s = check("set_menu_item_enabled"); !s) return s;
  // An unknown id is reported as a failure, not ignored, and leaves the menu untouched.
  TrayMenuItem* entry = find(item_id);
  if (!entry) return failure(fmt::format("no menu item {}", item_id));
  entry->enabled = enabled;
  return {};
}

}  // namespace ombrel::platform::fakes
