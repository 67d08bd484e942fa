/*
 * Keeps the tray's state in a TraySpec that the setters edit, so a test can read what would be
 * shown and trigger the spec's callbacks itself. A setter first passes check(), which tests the
 * thread and the scripted failures, and changes spec_ only when that succeeds. The shell is held
 * by reference and must outlive the icon.
 */
#include "fakes/platform/fake_status_icon.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "fakes/platform/fake_window_shell.hpp"

namespace ombrel::platform::fakes {

FakeStatusIcon::FakeStatusIcon(TraySpec spec, const FakeWindowShell& shell)
    : spec_(std::move(spec)), shell_(shell) {}

Status FakeStatusIcon::check(std::string_view operation) const {
  // An off-thread call is reported but not stopped, so it still takes effect unless its name is in
  // failing.
  shell_.expect_main_thread(operation);
  if (std::ranges::find(failing, operation) != failing.end())
    return failure(fmt::format("{} failed", operation));
  return {};
}

const TrayMenuItem* FakeStatusIcon::item(std::string_view item_id) const {
  for (const auto& entry : spec_.menu) {
    // With duplicate ids the first entry wins; the pointer refers into spec_.menu and shows later
    // changes to that entry.
    if (entry.id == item_id) return &entry;
  }
  return nullptr;
}

TrayMenuItem* FakeStatusIcon::find(std::string_view item_id) {
  for (auto& entry : spec_.menu) {
    if (entry.id == item_id) return &entry;
  }
  return nullptr;
}

void FakeStatusIcon::click(TrayClick click) const {
  shell_.expect_main_thread("tray click");
  if (spec_.on_click) spec_.on_click(click);
}

void FakeStatusIcon::choose(std::string_view item_id) const {
  shell_.expect_main_thread("tray menu");
  // The id is passed on unchecked, so a test can also choose an unknown or disabled item.
  if (spec_.on_menu) spec_.on_menu(item_id);
}

Status FakeStatusIcon::set_icon(TrayImage icon) {
  // Counted before the check, so failed attempts are included.
  ++icon_sets;
  if (auto s = check("set_icon"); !s) return s;
  spec_.icon = std::move(icon);
  return {};
}

Status FakeStatusIcon::set_icon_as_template(bool is_template) {
  ++template_sets;
  if (auto s = check("set_icon_as_template"); !s) return s;
  spec_.icon_is_template = is_template;
  return {};
}

Status FakeStatusIcon::set_tooltip(std::string text) {
  ++tooltip_sets;
  if (auto s = check("set_tooltip"); !s) return s;
  spec_.tooltip = std::move(text);
  return {};
}

Status FakeStatusIcon::set_menu_item_text(std::string_view item_id, std::string text) {
  ++menu_text_sets;
  if (auto s = check("set_menu_item_text"); !s) return s;
  TrayMenuItem* entry = find(item_id);
  if (!entry) return failure(fmt::format("no menu item {}", item_id));
  entry->text = std::move(text);
  return {};
}

Status FakeStatusIcon::set_menu_item_enabled(std::string_view item_id, bool enabled) {
  if (auto s = check("set_menu_item_enabled"); !s) return s;
  TrayMenuItem* entry = find(item_id);
  if (!entry) return failure(fmt::format("no menu item {}", item_id));
  entry->enabled = enabled;
  return {};
}

}  // namespace ombrel::platform::fakes
