#include "panel/view.hpp"

#include <charconv>
#include <cmath>

namespace ombrel::panel {

bool Float32Coder::read(json::Reader& in, float& out) {
  double value = 0;
  if (!in.read_double(value, "f32")) return false;
  out = static_cast<float>(value);
  return true;
}

void Float32Coder::write(json::Writer& out, float value) {
  if (!std::isfinite(value)) {
    out.null();
    return;
  }
  // The float's own shortest form: 0.1f is "0.1", not the digits of the double nearest to it.
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.raw(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
}

std::string write_view(const PanelView& view) { return json::write(view); }

}  // namespace ombrel::panel
