// A window of the shell that carries the panel's web view, found by its label.
//
// Every member is called on the shell's main thread only (post other work with WindowShell::post_to_main).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/geometry.hpp"
#include "platform/result.hpp"

namespace ombrel::platform {

// How a window's page stands: its web process answers, has ended (crashed, ran out of memory or was ended)
// and is not being loaded anew, or has left a question unanswered far longer than a loaded machine keeps a
// live page waiting. A page whose web process ended is loaded anew in a new one a few times (it is then
// answering); one that keeps ending is given up (the window shell says so with PageGivenUp).
enum class PageHealth : std::uint8_t { Answering, Ended, NotAnswering };

class Window {
 public:
  virtual ~Window() = default;

  virtual std::string_view label() const = 0;

  // Visible, or shown and about to appear (show() puts a window on the screen once its page has drawn).
  virtual Result<bool> is_visible() const = 0;
  // Shows the window with its page drawn: it appears once the page has drawn a frame at the window's size,
  // however long the page takes; a page that drew frames none of which fits, or whose web process ended
  // or stopped answering, gets its window shown as it is. Never an empty box while the page lives. A page
  // given up is loaded anew first.
  virtual Status show() = 0;
  virtual Status hide() = 0;
  // Raises the window and gives it the keyboard focus.
  virtual Status set_focus() = 0;

  // The outer top-left corner and the outer size, frame included (physical pixels).
  virtual Result<PhysicalPosition> outer_position() const = 0;
  virtual Result<PhysicalSize> outer_size() const = 0;
  virtual Result<PhysicalSize> inner_size() const = 0;
  virtual Status set_position(PhysicalPosition position) = 0;
  // A shown window takes the new size with its page's first frame drawn at it (with the same exceptions
  // as show()).
  virtual Status set_inner_size(LogicalSize size) = 0;
  // The view the page lays out in, of which a window the person can't resize shows the top: the page's
  // viewport is this size over its zoom. Never smaller than the window. A resizable window's view is the
  // window, and this changes nothing.
  virtual Status set_view_size(LogicalSize size) = 0;
  // Logical pixels to one pixel of the page: the desktop's text scale (its font resolution over 96, which
  // the web view zooms its page by) times the view's own zoom.
  virtual Result<double> page_zoom() const = 0;

  virtual Result<double> scale_factor() const = 0;
  // The monitor the window lies on (the one with the largest share of it); nothing when it lies on none.
  virtual Result<std::optional<Monitor>> current_monitor() const = 0;

  // How the page stands now. Asks its web process for a sign of life when no question is out, so a caller
  // that asks again later learns whether it answered.
  virtual PageHealth page_health() = 0;
};

}  // namespace ombrel::platform
