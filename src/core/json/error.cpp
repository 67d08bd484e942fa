#include "core/json/error.hpp"

namespace ombrel::json {

std::string Error::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

}  // namespace ombrel::json
