// The tray icon with its menu. Every member is called on the shell's main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/geometry.hpp"
#include "platform/result.hpp"

namespace ombrel::platform {

// Straight (not premultiplied) 8-bit RGBA pixels, rows from the top.
struct TrayImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  bool operator==(const TrayImage&) const = default;
};

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };

struct TrayClick {
  MouseButton button = MouseButton::Left;
  MouseButtonState state = MouseButtonState::Up;
  PhysicalPosition position;
};

struct TraySpec {
  std::string id;
  std::string title;  // the application's name, shown by hosts that list tray items
  TrayImage icon;
  // A template icon carries its drawing in the alpha channel only; the tray colours it for the panel.
  bool icon_is_template = false;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  std::function<void(const TrayClick&)> on_click;
  std::function<void(std::string_view item_id)> on_menu;
};

class StatusIcon {
 public:
  virtual ~StatusIcon() = default;
  virtual std::string_view id() const = 0;
  virtual Status set_icon(TrayImage icon) = 0;
  virtual Status set_icon_as_template(bool is_template) = 0;
  virtual Status set_tooltip(std::string text) = 0;
  virtual Status set_menu_item_text(std::string_view item_id, std::string text) = 0;
  virtual Status set_menu_item_enabled(std::string_view item_id, bool enabled) = 0;
};

}  // namespace ombrel::platform
