/*
 * Renders the tray drawings by sampling: a shape is a yes-or-no test on a point, and a pixel's
 * share is the part of its sixteen samples that pass. draw_icon picks the shapes for a state,
 * gathers them in one CoverageLayer and copies that layer into the alpha of a black image. Shapes
 * meet by the larger share, so overlapping ones never add up beyond full cover. Nothing is kept
 * between calls.
 */
#include "tray_icon/icon.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace ombrel::tray_icon {
namespace {

// Sample offsets inside a pixel: a 4 x 4 grid.
constexpr std::array<float, 4> kSampleOffsets{0.125F, 0.375F, 0.625F, 0.875F};
constexpr float kSamplesPerPixel = 16.0F;
constexpr float kTwoPi = 2.0F * std::numbers::pi_v<float>;

// Adds a shape to the layer by the share of each pixel's 16 samples inside it. Pixels no sample hits stay
// as they were.
template <typename Inside>
void add_shape(CoverageLayer& layer, Inside inside) {
  for (std::uint32_t row = 0; row < kIconSize; ++row) {
    for (std::uint32_t column = 0; column < kIconSize; ++column) {
      int hits = 0;
      for (const float t : kSampleOffsets) {
        for (const float s : kSampleOffsets) {
          if (inside(static_cast<float>(column) + s, static_cast<float>(row) + t)) ++hits;
        }
      }
      if (hits > 0) layer.cover(column, row, std::min(1.0F, static_cast<float>(hits) / kSamplesPerPixel));
    }
  }
}

// A layer's values can only rise, so the eyes can't be cut out of the disc in place. They get a
// layer of their own, and the output takes disc x (1 - eyes): a pixel fully in the disc and half
// in an eye ends at 0.5.
void draw_disc(CoverageLayer& out) {
  CoverageLayer disc;
  add_shape(disc, [](float x, float y) {
    const float dx = x - 22.0F;
    const float dy = y - 22.0F;
    // Compares squared distances, which spares a square root: 256 is radius 16 squared.
    return dx * dx + dy * dy <= 256.0F;
  });
  CoverageLayer eyes;
  add_shape(eyes, [](float x, float y) {
    const auto in_eye = [&](float centre_x) {
      const float u = (x - centre_x) / 2.6F;
      const float v = (y - 19.0F) / 3.2F;
      return u * u + v * v <= 1.0F;
    };
    return in_eye(16.4F) || in_eye(27.6F);
  });
  for (std::uint32_t row = 0; row < kIconSize; ++row) {
    for (std::uint32_t column = 0; column < kIconSize; ++column) {
      out.cover(column, row, disc.at(column, row) * (1.0F - eyes.at(column, row)));
    }
  }
}

std::uint8_t alpha_of(float value) {
  // Half cover gives 127.5, which lround takes away from zero to 128.
  const float clamped = std::clamp(value, 0.0F, 1.0F);
  return static_cast<std::uint8_t>(std::clamp(std::lround(clamped * 255.0F), 0L, 255L));
}

}  // namespace

void CoverageLayer::cover(std::uint32_t column, std::uint32_t row, float share) {
  float& value = values_[row * kIconSize + column];
  value = std::max(value, share);
}

void ring_coverage(CoverageLayer& layer, float centre_x, float centre_y, float radius, float half_width,
                   float start, float sweep) {
  add_shape(layer, [=](float x, float y) {
    const float dx = x - centre_x;
    const float dy = y - centre_y;
    // With radius 16 and half-width 1.8, points from 14.2 to 17.8 off the centre pass.
    if (std::fabs(std::sqrt(dx * dx + dy * dy) - radius) > half_width) return false;
    // With y growing downward, angles grow clockwise on screen.
    float r = std::fmod(std::atan2(dy, dx) - start, kTwoPi);
    // fmod keeps the sign of its first operand, so a negative difference is lifted by a full turn.
    // With start 0, a point straight above the centre has -pi/2 and becomes 3pi/2, outside any
    // shorter sweep.
    if (r < 0.0F) r += kTwoPi;
    return r <= sweep;
  });
}

void bar_coverage(CoverageLayer& layer, float left, float right, float top, float bottom) {
  add_shape(layer, [=](float x, float y) { return left <= x && x <= right && top <= y && y <= bottom; });
}

platform::TrayImage draw_icon(TrayIconState state, std::uint32_t frame) {
  CoverageLayer layer;
  switch (state) {
    case TrayIconState::Disc:
      draw_disc(layer);
      break;
    case TrayIconState::Spinner: {
      // Frame 0 starts the arc at twelve o'clock; frame 3 is a quarter turn, so it starts at three
      // o'clock.
      const float turn = static_cast<float>(frame % kSpinnerFrames) / static_cast<float>(kSpinnerFrames);
      ring_coverage(layer, 22.0F, 22.0F, 16.0F, 1.8F, turn * kTwoPi - std::numbers::pi_v<float> / 2.0F,
                    4.712389F);
      break;
    }
    case TrayIconState::PauseBars:
      bar_coverage(layer, 12.0F, 18.0F, 8.0F, 36.0F);
      bar_coverage(layer, 26.0F, 32.0F, 8.0F, 36.0F);
      break;
    case TrayIconState::Ring:
      ring_coverage(layer, 22.0F, 22.0F, 16.0F, 1.8F, 0.0F, kTwoPi);
      bar_coverage(layer, 10.0F, 34.0F, 20.2F, 23.8F);
      break;
  }

  platform::TrayImage image;
  image.width = kIconSize;
  image.height = kIconSize;
  image.rgba.reserve(static_cast<std::size_t>(kIconSize) * kIconSize * 4);
  for (std::uint32_t row = 0; row < kIconSize; ++row) {
    for (std::uint32_t column = 0; column < kIconSize; ++column) {
      // Row by row from the top, four bytes a pixel, in the order the image's width and height
      // imply.
      image.rgba.insert(image.rgba.end(), {0, 0, 0, alpha_of(layer.at(column, row))});
    }
  }
  return image;
}

}  // namespace ombrel::tray_icon
