/*
 * Converts RGBA tray pictures for hosts that draw pixmaps as given. One function reorders the
 * bytes of each pixel; the other paints a template's alpha as a light glyph over a dark rim. Both
 * check the buffer size before indexing into it.
 */
#include "platform/sni/icon_pixmap.hpp"

#include <algorithm>
#include <cmath>

namespace ombrel::platform {
namespace {

constexpr float kGlyph = 240.0F;
constexpr float kRim = 32.0F;
constexpr float kRimOpacity = 0.6F;

// Four bytes per pixel: a 22 by 22 picture needs 1936. The cast makes the product a size_t, not a
// narrower integer.
bool well_formed(const TrayImage& image) {
  return image.rgba.size() == static_cast<std::size_t>(image.width) * image.height * 4;
}

}  // namespace

std::vector<std::uint8_t> to_network_argb(const TrayImage& image) {
  if (!well_formed(image)) return {};
  std::vector<std::uint8_t> out(image.rgba.size());
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    out[i] = image.rgba[i + 3];
    out[i + 1] = image.rgba[i];
    out[i + 2] = image.rgba[i + 1];
    out[i + 3] = image.rgba[i + 2];
  }
  return out;
}

TrayImage render_template_for_panel(const TrayImage& image) {
  if (!well_formed(image)) return image;
  const auto w = static_cast<std::int64_t>(image.width);
  const auto h = static_cast<std::int64_t>(image.height);
  // Outside the picture counts as transparent, so the 3x3 scan below needs no special case at the
  // edges.
  auto alpha = [&](std::int64_t x, std::int64_t y) -> float {
    if (x < 0 || y < 0 || x >= w || y >= h) return 0.0F;
    return static_cast<float>(image.rgba[static_cast<std::size_t>((y * w + x) * 4 + 3)]) / 255.0F;
  };
  TrayImage out{image.width, image.height, std::vector<std::uint8_t>(image.rgba.size())};
  for (std::int64_t y = 0; y < h; ++y) {
    for (std::int64_t x = 0; x < w; ++x) {
      float rim = 0.0F;
      for (std::int64_t dy = -1; dy <= 1; ++dy) {
        // The strongest alpha among the pixel and its neighbours spreads the drawing outward by
        // one pixel.
        for (std::int64_t dx = -1; dx <= 1; ++dx) rim = std::max(rim, alpha(x + dx, y + dy));
      }
      const float a = alpha(x, y);
      const float rim_alpha = rim * kRimOpacity;
      const float out_alpha = a + rim_alpha * (1.0F - a);
      // The glyph is laid over the rim, then divided by the total alpha to give a
      // non-premultiplied colour. An empty pixel beside a solid one gets colour 32, alpha 153;
      // with a = 0.5 and rim = 1 it gets 162 and 204. Zero alpha skips the division.
      const float colour = out_alpha > 0.0F ? (kGlyph * a + kRim * rim_alpha * (1.0F - a)) / out_alpha : 0.0F;
      const auto c = static_cast<std::uint8_t>(std::clamp(std::lround(colour), 0L, 255L));
      const auto o = static_cast<std::uint8_t>(std::clamp(std::lround(out_alpha * 255.0F), 0L, 255L));
      const auto i = static_cast<std::size_t>((y * w + x) * 4);
      out.rgba[i] = c;
      out.rgba[i + 1] = c;
      out.rgba[i + 2] = c;
      out.rgba[i + 3] = o;
    }
  }
  return out;
}

}  // namespace ombrel::platform
