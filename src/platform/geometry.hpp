// Window and monitor geometry. Positions are physical pixels in the global desktop space; sizes set on a
// window are logical pixels (physical = logical x scale factor).
#pragma once

#include <cstdint>
#include <string>

namespace ombrel::platform {

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

struct PhysicalRect {
  PhysicalPosition position;
  PhysicalSize size;
  bool operator==(const PhysicalRect&) const = default;
};

struct Monitor {
  std::string name;
  // The whole screen, and the part of it that panels and docks leave free.
  PhysicalRect bounds;
  PhysicalRect work_area;
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

}  // namespace ombrel::platform
