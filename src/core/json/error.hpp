// A refusal of the JSON reader: what was wrong and where the reader stopped.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>

namespace ombrel::json {

struct Error {
  std::string message;     // e.g. "missing field `pick_id`"
  std::size_t line = 0;    // from 1; 0 when the refusal has no position
  std::size_t column = 0;  // in bytes from the start of the line

  // The message followed by " at line L column C" when it has a position.
  std::string text() const;

  bool operator==(const Error&) const = default;
};

}  // namespace ombrel::json

template <>
struct fmt::formatter<ombrel::json::Error> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const ombrel::json::Error& error, Context& context) const {
    return fmt::formatter<std::string_view>::format(error.text(), context);
  }
};
