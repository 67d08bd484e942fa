// Tray pictures as StatusNotifierItem hosts want them.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/status_icon.hpp"

namespace ombrel::platform {

// ARGB32 in network byte order (A, R, G, B per pixel), rows from the top: the IconPixmap format.
std::vector<std::uint8_t> to_network_argb(const TrayImage& image);

// A template picture carries its drawing in alpha only. Hosts draw pixmaps as they are and panels may be
// light or dark, so the drawing becomes a light glyph with a thin dark rim that reads on both.
TrayImage render_template_for_panel(const TrayImage& image);

}  // namespace ombrel::platform
