// The tray icon, drawn in code: four states on a 44 x 44 template image whose alpha carries the drawing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/status_icon.hpp"

namespace ombrel::tray_icon {

inline constexpr std::uint32_t kIconSize = 44;
// Frames of the spinner's turn; frame n is turned n x 30 degrees clockwise from frame 0.
inline constexpr std::uint32_t kSpinnerFrames = 12;

enum class TrayIconState : std::uint8_t {
  Disc = 0,       // idle: a filled disc with two eye-shaped holes
  Spinner = 1,    // busy, or holds waiting: a three-quarter ring turned by the frame
  PauseBars = 2,  // paused: two upright bars
  Ring = 3,       // a run error: a full ring crossed by a horizontal bar
};

// How much of each pixel a drawing covers, 0 to 1; pixel (column c, row r) is the square from (c, r) to
// (c + 1, r + 1), y growing downward.
class CoverageLayer {
 public:
  float at(std::uint32_t column, std::uint32_t row) const { return values_[row * kIconSize + column]; }
  // Keeps the larger of the old value and `share`.
  void cover(std::uint32_t column, std::uint32_t row, float share);

 private:
  std::array<float, static_cast<std::size_t>(kIconSize) * kIconSize> values_{};
};

// Adds the ring of this radius and half-width, limited to the arc that starts at `start` (radians, growing
// clockwise on screen) and sweeps `sweep`.
void ring_coverage(CoverageLayer& layer, float centre_x, float centre_y, float radius, float half_width,
                   float start, float sweep);

// Adds the axis-aligned bar with these inclusive bounds.
void bar_coverage(CoverageLayer& layer, float left, float right, float top, float bottom);

// The 44 x 44 image of the state (every pixel black, the drawing in its alpha). `frame` turns the spinner;
// the other states ignore it.
platform::TrayImage draw_icon(TrayIconState state, std::uint32_t frame);

}  // namespace ombrel::tray_icon
