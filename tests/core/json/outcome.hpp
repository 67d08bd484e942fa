// What reading a text as T gives, as one comparable text: "accepted" or the refusal with its position.
#pragma once

#include <string>
#include <string_view>

#include "core/json/json.hpp"

namespace ombrel::json::testing {

template <typename T>
std::string outcome(std::string_view text) {
  auto result = read<T>(text);
  return result ? "accepted" : result.error().text();
}

// One row of a table: the input and the outcome it must give.
struct Case {
  std::string_view input;
  std::string_view expected;
};

}  // namespace ombrel::json::testing
