// The JSON writer: compact (no whitespace at all) or pretty (two-space indentation, "key": value,
// every entry of a non-empty object or list on its own line, no line break at the end).
//
// Strings escape only the double quote, the backslash and the control characters (\b \t \n \f \r,
// other bytes below 0x20 as \u00xx); every other byte, UTF-8 included, is copied unchanged.
// Writing never fails: a number that is not finite is written as null.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace ombrel::json {

enum class Style : std::uint8_t { Compact, Pretty };

class Writer {
 public:
  // Appends to `out`.
  explicit Writer(std::string& out, Style style = Style::Compact);

  void null();
  void boolean(bool value);
  template <typename Int>
  void integer(Int value);
  void number(double value);
  void string(std::string_view text);

  void begin_object();
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();

  // A value that is already JSON text, written as it is.
  void raw(std::string_view json_text);

 private:
  void before_value();
  void quoted(std::string_view text);
  void new_line();
  void close(char bracket);

  std::string& out_;
  Style style_;
  bool after_key_ = false;
  // One entry per open container: whether it holds an entry yet.
  std::string open_;  // "0" empty so far, "1" holds an entry
};

template <typename Int>
void Writer::integer(Int value) {
  static_assert(std::is_integral_v<Int> && !std::is_same_v<Int, bool>);
  before_value();
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

}  // namespace ombrel::json
