// Two small JSON writing steps shared by request and view writers: an options list and an optional
// unsigned number entry.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json/writer.hpp"

namespace ombrel::records {

// An answer choice: any record with text `value` and `label` (the park options of the backend).
template <typename T>
concept OptionRecord = requires(const T& option) {
  { option.value } -> std::convertible_to<std::string_view>;
  { option.label } -> std::convertible_to<std::string_view>;
};

// [{"value":...,"label":...},...]; an empty list is [].
template <OptionRecord Option>
void write_options(std::span<const Option> options, json::Writer& writer) {
  writer.begin_array();
  for (const auto& option : options) {
    writer.begin_object();
    writer.key("value");
    writer.string(option.value);
    writer.key("label");
    writer.string(option.label);
    writer.end_object();
  }
  writer.end_array();
}

// One member of the object being written: the key with the number, or with null when there is none.
inline void write_optional_u32(std::string_view key, std::optional<std::uint32_t> value,
                               json::Writer& writer) {
  writer.key(key);
  if (value) {
    writer.integer(*value);
  } else {
    writer.null();
  }
}

}  // namespace ombrel::records
