// A window of the shell that carries the panel's web view, found by its label.
//
// Every member is called on the shell's main thread only (post other work with WindowShell::post_to_main).
#pragma once

#include <optional>
#include <string_view>

#include "platform/geometry.hpp"
#include "platform/result.hpp"

namespace ombrel::platform {

class Window {
 public:
  virtual ~Window() = default;

  virtual std::string_view label() const = 0;

  // Visible, or shown and about to appear (show() puts a window on the screen once its page has drawn).
  virtual Result<bool> is_visible() const = 0;
  // Shows the window with its page drawn: it appears once the page has drawn a frame at the window's size
  // (or after a short wait, whatever it shows then), never as an empty box.
  virtual Status show() = 0;
  virtual Status hide() = 0;
  // Raises the window and gives it the keyboard focus.
  virtual Status set_focus() = 0;

  // The outer top-left corner and the outer size, frame included (physical pixels).
  virtual Result<PhysicalPosition> outer_position() const = 0;
  virtual Result<PhysicalSize> outer_size() const = 0;
  virtual Result<PhysicalSize> inner_size() const = 0;
  virtual Status set_position(PhysicalPosition position) = 0;
  // A shown window takes the new size with its page's first frame drawn at it (or after a short wait).
  virtual Status set_inner_size(LogicalSize size) = 0;

  virtual Result<double> scale_factor() const = 0;
  // The monitor the window lies on (the one with the largest share of it); nothing when it lies on none.
  virtual Result<std::optional<Monitor>> current_monitor() const = 0;
};

}  // namespace ombrel::platform
