/*
 * Words the list of accepted names for error messages, such as the one for enum text that matches
 * no name in its table.
 */
#include "core/json/codec.hpp"

namespace ombrel::json {

std::string one_of(const std::string_view* names, std::size_t count) {
  switch (count) {
    case 0:
      return "nothing";
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default:
      break;
  }
  std::string text = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ", ";
    text += fmt::format("`{}`", names[i]);
  }
  return text;
}

}  // namespace ombrel::json
