// Whether a text still sits in an object's own bytes. A short std::string keeps its characters inside the
// object, so this shows what a move or a destruction left behind without reading freed memory: the
// object scanned is alive (a moved-from value, or a std::optional after reset()).
#pragma once

#include <cstring>
#include <memory>
#include <string_view>

namespace ombrel::testing {

template <typename T>
bool object_bytes_hold(const T& object, std::string_view text) {
  const auto* bytes = reinterpret_cast<const char*>(std::addressof(object));
  return std::string_view(bytes, sizeof(T)).find(text) != std::string_view::npos;
}

}  // namespace ombrel::testing
