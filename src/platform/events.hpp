// Run events of the application and window events of its windows, delivered on the main thread.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <variant>

#include "platform/geometry.hpp"

namespace ombrel::platform {

// An exit request with this code means "restart"; it can't be held back.
inline constexpr std::int32_t kRestartExitCode = std::numeric_limits<std::int32_t>::max();

// The person started the application again while it runs.
struct Reopen {};

// Someone asked the event loop to end. The handler may hold the exit back (not a restart).
class ExitRequested {
 public:
  explicit ExitRequested(std::optional<std::int32_t> code) : code_(code) {}
  std::optional<std::int32_t> code() const { return code_; }
  bool can_hold_back() const { return code_ != kRestartExitCode; }
  void hold_back() {
    if (can_hold_back()) held_back_ = true;
  }
  bool held_back() const { return held_back_; }

 private:
  std::optional<std::int32_t> code_;
  bool held_back_ = false;
};

// The event loop is ending with this exit code.
struct Exit {
  std::int32_t code = 0;
};

using RunEvent = std::variant<Reopen, ExitRequested, Exit>;

struct Moved {
  PhysicalPosition position;  // the new outer top-left corner
};

// The person (or the desktop) asked to close the window; the handler may refuse.
class CloseRequested {
 public:
  void refuse() { refused_ = true; }
  bool refused() const { return refused_; }

 private:
  bool refused_ = false;
};

struct ScaleFactorChanged {
  double scale_factor = 1.0;
  PhysicalSize inner_size;  // the inner size at the new scale
};

// The desktop's text scale changed (its font resolution), and with it the zoom of the window's page.
struct TextScaleChanged {
  double page_zoom = 1.0;
};

// The window's page ended again and again (its web process crashed or was killed each time it was loaded
// anew): it is not loaded again until the window is next shown, and the window shows nothing of use.
struct PageGivenUp {};

using WindowEvent = std::variant<Moved, CloseRequested, ScaleFactorChanged, TextScaleChanged, PageGivenUp>;

}  // namespace ombrel::platform
