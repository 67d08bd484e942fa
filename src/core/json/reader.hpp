// The strict pull parser under every JSON record we read.
//
// It walks one in-memory document (RFC 8259, UTF-8 only) value by value. Every read either
// consumes a whole value or records the first refusal and returns false; after a refusal the
// reader stays failed and the caller unwinds. Lines and columns are computed only when a refusal
// is recorded, from the byte offset where the reader stopped.
//
// Codecs (codec.hpp) and the record mapper (record.hpp) are built on it; code that maps records
// rarely needs it directly, except to write a Codec for a type of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/json/error.hpp"

namespace ombrel::json {

// What the next value is, as far as its first byte tells.
enum class Next : std::uint8_t { Null, True, False, Number, String, Array, Object, Invalid };

// One step of walking a list or an object.
enum class Step : std::uint8_t { Item, End, Failed };

// A number as written: a whole number that fits 64 bits, or a floating point value (a fraction,
// an exponent, or a whole number beyond the 64-bit range).
struct Number {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float } kind = Kind::Unsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;  // negative whole numbers only
  double float_value = 0;
};

class Reader {
 public:
  // Records, lists and maps may nest this deep, the outermost value counting as the first.
  static constexpr int kMaxDepth = 127;

  // Where the reader stands, to come back to it (a tagged record looks ahead for its tag).
  struct Mark {
    std::size_t offset;
    int depth;
    bool fresh;
    bool pending_colon;
  };

  explicit Reader(std::string_view text);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Skips whitespace (and the colon after a key) and classifies the next value without
  // consuming it. Refuses at the end of the input or on a byte that starts no value.
  Next peek();

  // Scalars. `expecting` names what the caller wanted, for "invalid type: ..., expected ...".
  bool read_null();
  bool read_bool(bool& out, std::string_view expecting = "a boolean");
  bool read_string(std::string& out, std::string_view expecting = "a string");
  // Like read_string; the view stays valid until the next read.
  bool read_string_view(std::string_view& out, std::string_view expecting = "a string");
  bool read_number(Number& out, std::string_view expecting);
  bool read_double(double& out, std::string_view expecting = "f64");
  template <typename Int>
  bool read_integer(Int& out, std::string_view expecting);

  // Objects: begin_object, then next_key until End. After Item the key's value must be read
  // (or skipped) before the next call. The key view stays valid until the next read.
  bool begin_object(std::string_view expecting);
  Step next_key(std::string_view& key);
  // Lists: begin_array, then next_element until End; after Item read one value.
  bool begin_array(std::string_view expecting);
  Step next_element();
  // For a fixed-length list (a record in array form, a pair): all values were read, so the
  // closing bracket must follow.
  bool end_fixed_array();

  // A whole list: `read_element()` reads each element and returns whether it could.
  template <typename ReadElement>
  bool read_each_element(std::string_view expecting, ReadElement&& read_element);
  // A whole object: `read_member(std::string key)` reads each member's value and returns whether it
  // could. The key is a copy, since the reader's view does not outlive the value's read.
  template <typename ReadMember>
  bool read_each_member(std::string_view expecting, ReadMember&& read_member);

  // Skips one well-formed value of any depth without recursion.
  bool skip_value();
  // The same, giving the value's text as written (a view into the input), to be read on its own.
  bool skip_value(std::string_view& text);

  // After the top-level value: only whitespace may follow.
  bool finish();

  Mark mark() const;
  void rewind(const Mark& mark);

  // Refusals. Each records the error (the first one wins) and returns false.
  // A refusal made by a codec, at the position after the value just read.
  bool fail(std::string message);
  // The next value has the wrong kind: consumes it (scalars) to describe it. When the next token was
  // refused already, that refusal stands.
  bool fail_invalid_type(std::string_view expecting);
  // The key just returned by next_key was seen before in this object.
  bool fail_duplicate_field(std::string_view key);
  // At the closing brace or bracket just consumed by next_key or next_element.
  bool fail_missing_field(std::string_view key);
  bool fail_invalid_length(std::size_t length, std::string_view expecting);

  bool failed() const { return failed_; }
  const Error& error() const { return error_; }

 private:
  bool fail_at(std::size_t offset, std::string message);
  bool fail_here(std::string message);  // after the last consumed byte
  bool fail_peek(std::string message);  // at the next byte
  bool fail_invalid_value(const Number& number, std::string_view expecting);
  bool fail_invalid_type(const Number& number, std::string_view expecting);
  bool enter_container();
  // Steps over the separator before a container's next entry: End past `close`, Item on the entry.
  // `container` names it in the refusal at the end of the input.
  Step step_to_entry(char close, std::string_view container, std::string_view expected_separator);
  // Reads each entry `next_step` finds with `read_item`: true at the end, false at a refusal.
  template <typename NextStep, typename ReadItem>
  static bool read_items(NextStep&& next_step, ReadItem&& read_item);
  void skip_whitespace();
  bool take_pending_colon();
  bool consume_literal(std::string_view rest);
  bool scan_number(Number* out);
  // Parses the string at the cursor (on its opening quote). With `out` null it only validates.
  // The result is a view into the input when the string has no escapes, else into `out`.
  bool scan_string(std::string* out, std::string_view* view);
  bool scan_escape(std::string* out);
  bool scan_utf8_sequence();
  std::size_t offset() const { return static_cast<std::size_t>(cur_ - begin_); }
  bool at_end() const { return cur_ == end_; }

  const char* begin_;
  const char* cur_;
  const char* end_;
  int depth_ = 0;
  bool fresh_ = false;          // just inside a container: no comma before the next entry
  bool pending_colon_ = false;  // a key was read; its colon comes before the value
  std::size_t close_offset_ = 0;
  bool failed_ = false;
  Error error_;
  std::string scratch_;     // unescaped strings and keys
  std::string skip_stack_;  // open containers while skipping
};

// How a refusal shows a value it found: "integer `-1`", "floating point `30.0`", "string \"a\"".
// Refusals reach log lines, so a text from the document is cut to kFoundTextLimit code points, with "…"
// where it was cut.
inline constexpr std::size_t kFoundTextLimit = 100;
std::string describe_number(const Number& number);
std::string describe_string(std::string_view text);
// A text from the document as a refusal quotes it between backticks: cut, otherwise unchanged.
std::string found_text(std::string_view text);

// The names of integer widths ("u32", "i64") that refusals give as the expectation.
template <typename Int>
constexpr std::string_view integer_name() {
  constexpr bool is_signed = std::is_signed_v<Int>;
  switch (sizeof(Int)) {
    case 1:
      return is_signed ? "i8" : "u8";
    case 2:
      return is_signed ? "i16" : "u16";
    case 4:
      return is_signed ? "i32" : "u32";
    default:
      return is_signed ? "i64" : "u64";
  }
}

template <typename Int>
bool Reader::read_integer(Int& out, std::string_view expecting) {
  static_assert(std::is_integral_v<Int> && !std::is_same_v<Int, bool> && sizeof(Int) <= 8);
  Number number;
  if (!read_number(number, expecting)) return false;
  switch (number.kind) {
    case Number::Kind::Unsigned:
      if (number.unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
        out = static_cast<Int>(number.unsigned_value);
        return true;
      }
      break;
    case Number::Kind::Signed:
      if constexpr (std::is_signed_v<Int>) {
        if (number.signed_value >= static_cast<std::int64_t>(std::numeric_limits<Int>::min())) {
          out = static_cast<Int>(number.signed_value);
          return true;
        }
      }
      break;
    case Number::Kind::Float:
      return fail_invalid_type(number, expecting);
  }
  return fail_invalid_value(number, expecting);
}

template <typename NextStep, typename ReadItem>
bool Reader::read_items(NextStep&& next_step, ReadItem&& read_item) {
  for (;;) {
    switch (next_step()) {
      case Step::End:
        return true;
      case Step::Failed:
        return false;
      case Step::Item:
        break;
    }
    if (!read_item()) return false;
  }
}

template <typename ReadElement>
bool Reader::read_each_element(std::string_view expecting, ReadElement&& read_element) {
  return begin_array(expecting) && read_items([this] { return next_element(); }, read_element);
}

template <typename ReadMember>
bool Reader::read_each_member(std::string_view expecting, ReadMember&& read_member) {
  if (!begin_object(expecting)) return false;
  std::string_view key;
  return read_items([&] { return next_key(key); }, [&] { return read_member(std::string(key)); });
}

}  // namespace ombrel::json
