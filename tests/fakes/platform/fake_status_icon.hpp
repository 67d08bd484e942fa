// A recording tray icon for tests.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/status_icon.hpp"

namespace ombrel::platform::fakes {

class FakeWindowShell;

class FakeStatusIcon final : public StatusIcon {
 public:
  FakeStatusIcon(TraySpec spec, const FakeWindowShell& shell);

  // What the tray shows now.
  const TraySpec& spec() const { return spec_; }
  const TrayImage& icon() const { return spec_.icon; }
  bool icon_is_template() const { return spec_.icon_is_template; }
  const std::string& tooltip() const { return spec_.tooltip; }
  // The item's text and enabled state; a failure when there is no such item.
  const TrayMenuItem* item(std::string_view item_id) const;
  // How often each setter was called.
  int icon_sets = 0;
  int template_sets = 0;
  int tooltip_sets = 0;
  int menu_text_sets = 0;
  // Setters (by member name) that fail.
  std::vector<std::string> failing;

  // Acts as the person would (main thread).
  void click(TrayClick click) const;
  void choose(std::string_view item_id) const;

  std::string_view id() const override { return spec_.id; }
  Status set_icon(TrayImage icon) override;
  Status set_icon_as_template(bool is_template) override;
  Status set_tooltip(std::string text) override;
  Status set_menu_item_text(std::string_view item_id, std::string text) override;
  Status set_menu_item_enabled(std::string_view item_id, bool enabled) override;

 private:
  Status check(std::string_view operation) const;
  TrayMenuItem* find(std::string_view item_id);

  TraySpec spec_;
  const FakeWindowShell& shell_;
};

}  // namespace ombrel::platform::fakes
