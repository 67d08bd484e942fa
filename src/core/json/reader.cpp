/*
 * Reads JSON by moving one cursor, cur_, forward over the caller's text without building a tree.
 * Callers peek at the kind of the next value, then read it, skip it or step through a container;
 * the read methods hand the byte-level work to the scan methods, which also check the syntax.
 * Commas and colons are tracked by two flags, fresh_ and pending_colon_, and open containers by
 * depth_. The first refusal is stored with its position and sets failed_, after which peeking,
 * stepping and skipping refuse at once. Once the outermost value is read, finish must confirm that
 * nothing but whitespace is left.
 */
#include "core/json/reader.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/encoding/utf8.hpp"

namespace ombrel::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits the code point into six-bit groups behind a lead byte that tells the length: 0x20AC
// becomes E2 82 AC. The caller has already joined or refused surrogates, so none arrives here.
void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// Whether a number that std::from_chars found out of range is too large (rather than too
// small): its decimal exponent, counted from the first significant digit, is positive.
bool exceeds_range(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  long long exponent = 0;
  bool significant = false;
  // Each integer digit from the first non-zero one on raises the exponent, so "123" gives 3 and
  // "007" gives 1.
  for (; i < text.size() && is_digit(text[i]); ++i) {
    if (text[i] != '0') significant = true;
    if (significant) ++exponent;
  }
  if (i < text.size() && text[i] == '.') {
    // With no significant digit yet, each zero after the point lowers the exponent: "0.001" gives
    // -2. Once one is found, further fraction digits change nothing.
    for (++i; i < text.size() && is_digit(text[i]); ++i) {
      if (significant) continue;
      if (text[i] != '0') {
        significant = true;
        break;
      }
      --exponent;
    }
    while (i < text.size() && is_digit(text[i])) ++i;
  }
  // A mantissa of zeros is zero whatever its exponent says.
  if (!significant) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // The written exponent is capped so that a very long run of digits cannot overflow the sum.
    // "1e400" gives 1 + 400 = 401, too large; "0.001e-400" gives -2 - 400 = -402, too small.
    long long written = 0;
    for (; i < text.size() && is_digit(text[i]); ++i)
      written = std::min(written * 10 + (text[i] - '0'), 1LL << 40);
    exponent += negative ? -written : written;
  }
  return exponent > 0;
}

// A double as refusals show it: the shortest digits that read back, never in exponent
// notation, and with ".0" when it has no fraction.
std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[32];
  // Scientific form gives the shortest digits and the exponent separately, which the code below
  // lays out again in plain notation. The longest such text, sign and three-digit exponent
  // included, fits in the buffer.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = scientific.find('e');
  std::string digits;
  std::string text;
  for (char c : scientific.substr(0, e)) {
    if (c == '-') {
      text.push_back('-');
    } else if (c != '.') {
      digits.push_back(c);
    }
  }
  int exponent = 0;
  // std::from_chars takes a minus sign but not a plus, so a plus is stepped over first.
  std::from_chars(scientific.data() + e + (scientific[e + 1] == '+' ? 2 : 1),
                  scientific.data() + scientific.size(), exponent);
  const auto count = static_cast<int>(digits.size());
  // The exponent places the point among the digits. 1.5e-04 has digits 15 and gets three zeros
  // after "0.", making 0.00015; 1e+21 is padded with 21 zeros and ".0"; 1.2345e+03 is cut after
  // four digits, making 1234.5.
  if (exponent < 0) {
    text += "0.";
    text.append(static_cast<std::size_t>(-exponent - 1), '0');
    text += digits;
  } else if (exponent >= count - 1) {
    text += digits;
    text.append(static_cast<std::size_t>(exponent - (count - 1)), '0');
    text += ".0";
  } else {
    text += digits.substr(0, static_cast<std::size_t>(exponent + 1));
    text += '.';
    text += digits.substr(static_cast<std::size_t>(exponent + 1));
  }
  return text;
}

}  // namespace

// The wording shows how the number was scanned, so 5 is called an integer and 5.0 a floating
// point.
std::string describe_number(const Number& number) {
  switch (number.kind) {
    case Number::Kind::Unsigned:
      return fmt::format("integer `{}`", number.unsigned_value);
    case Number::Kind::Signed:
      return fmt::format("integer `{}`", number.signed_value);
    case Number::Kind::Float:
      break;
  }
  return fmt::format("floating point `{}`", float_text(number.float_value));
}

// A shorter prefix means that the text was cut, which the ellipsis makes visible.
std::string found_text(std::string_view text) {
  const std::string_view kept = core::utf8_prefix(text, kFoundTextLimit);
  return kept.size() == text.size() ? std::string(text) : std::string(kept) + "…";
}

// Quotes the text for a message and escapes control characters, so that a line break in the input
// cannot split the message. The cut comes before the escaping, so the result can be longer than
// the limit.
std::string describe_string(std::string_view text) {
  const std::string_view kept = core::utf8_prefix(text, kFoundTextLimit);
  std::string out = "string \"";
  for (char c : kept) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  if (kept.size() < text.size()) out += "…";
  out.push_back('"');
  return out;
}

// Keeps pointers into the caller's text, not a copy, so the text must outlive the reader and the
// views it hands out.
Reader::Reader(std::string_view text)
    : begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()) {}

void Reader::skip_whitespace() {
  while (cur_ != end_ && (*cur_ == ' ' || *cur_ == '\n' || *cur_ == '\t' || *cur_ == '\r')) ++cur_;
}

// Stores a refusal and returns false so that callers can return it directly. Later calls change
// nothing: the first refusal is the one reported, even if callers up the stack try to add their
// own.
bool Reader::fail_at(std::size_t at, std::string message) {
  if (failed_) return false;
  failed_ = true;
  const char* position = begin_ + at;
  const char* line_start = begin_;
  std::size_t line = 1;
  // Lines are counted only now, by searching from the start, so normal reading carries no line
  // bookkeeping. A position right after a line break gives the next line with column 0.
  for (const char* p = begin_; p < position;) {
    const void* newline = std::memchr(p, '\n', static_cast<std::size_t>(position - p));
    if (newline == nullptr) break;
    p = static_cast<const char*>(newline) + 1;
    line_start = p;
    ++line;
  }
  error_ = Error{std::move(message), line, static_cast<std::size_t>(position - line_start)};
  return false;
}

// For faults found after the offending byte was consumed: the cursor is already just past it.
bool Reader::fail_here(std::string message) { return fail_at(offset(), std::move(message)); }

// For faults in the byte under the cursor, not yet consumed. Adding one gives the same position as
// if it had been: in "[1,]" the bracket at offset 3 is reported at column 4. At the end of the
// text the position stays at the end.
bool Reader::fail_peek(std::string message) {
  return fail_at(std::min(offset() + 1, static_cast<std::size_t>(end_ - begin_)), std::move(message));
}

bool Reader::fail(std::string message) { return fail_here(std::move(message)); }

// Expects the number to be consumed already, so the position falls just behind it.
bool Reader::fail_invalid_value(const Number& number, std::string_view expecting) {
  return fail_here(fmt::format("invalid value: {}, expected {}", describe_number(number), expecting));
}

bool Reader::fail_invalid_type(const Number& number, std::string_view expecting) {
  return fail_here(fmt::format("invalid type: {}, expected {}", describe_number(number), expecting));
}

// Must be called before the key's value is peeked at. The colon is then still unread and the
// position falls right behind the key's closing quote.
bool Reader::fail_duplicate_field(std::string_view key) {
  return fail_here(fmt::format("duplicate field `{}`", key));
}

// Points at the closing bracket that next_key last met, since a field is known to be missing only
// there. Call it right after Step::End: a container closed later by a step would move
// close_offset_. For {"a":1} the column is 6.
bool Reader::fail_missing_field(std::string_view key) {
  return fail_at(close_offset_, fmt::format("missing field `{}`", key));
}

bool Reader::fail_invalid_length(std::size_t length, std::string_view expecting) {
  return fail_at(close_offset_, fmt::format("invalid length {}, expected {}", length, expecting));
}

// Reads the colon that next_key left unread. The flag is cleared first so that the colon is asked
// for just once per key.
bool Reader::take_pending_colon() {
  pending_colon_ = false;
  skip_whitespace();
  if (at_end()) return fail_peek("EOF while parsing an object");
  if (*cur_ != ':') return fail_peek("expected `:`");
  ++cur_;
  return true;
}

// Sorts the next value by its first byte without consuming it, so repeated calls give the same
// answer. Whitespace and a pending colon are consumed. The kind is a promise about the first byte
// only: "txt" is reported as True and refused later by consume_literal.
Next Reader::peek() {
  if (failed_) return Next::Invalid;
  if (pending_colon_ && !take_pending_colon()) return Next::Invalid;
  skip_whitespace();
  if (at_end()) {
    fail_peek("EOF while parsing a value");
    return Next::Invalid;
  }
  switch (*cur_) {
    case 'n':
      return Next::Null;
    case 't':
      return Next::True;
    case 'f':
      return Next::False;
    case '"':
      return Next::String;
    case '[':
      return Next::Array;
    case '{':
      return Next::Object;
    default:
      if (*cur_ == '-' || is_digit(*cur_)) return Next::Number;
      fail_peek("expected value");
      return Next::Invalid;
  }
}

bool Reader::consume_literal(std::string_view word) {
  ++cur_;  // the first letter, already classified
  for (char expected : word.substr(1)) {
    if (at_end()) return fail_here("EOF while parsing a value");
    // The cursor moves before the comparison, so the refusal's position includes the letter that
    // differs.
    if (*cur_++ != expected) return fail_here("expected ident");
  }
  return true;
}

// Refuses the next value for having the wrong kind. Scalars are consumed first, both to quote them
// and to put the position behind them; a malformed one is therefore refused for its syntax
// instead. Arrays and objects are not read, so their position is at the opening bracket.
bool Reader::fail_invalid_type(std::string_view expecting) {
  std::string found;
  switch (peek()) {
    case Next::Invalid:
      return false;
    case Next::Null:
      if (!consume_literal("null")) return false;
      return fail_here(fmt::format("invalid type: null, expected {}", expecting));
    case Next::True:
      if (!consume_literal("true")) return false;
      found = "boolean `true`";
      break;
    case Next::False:
      if (!consume_literal("false")) return false;
      found = "boolean `false`";
      break;
    case Next::Number: {
      Number number;
      if (!scan_number(&number)) return false;
      return fail_invalid_type(number, expecting);
    }
    case Next::String: {
      std::string_view text;
      if (!scan_string(&scratch_, &text)) return false;
      found = describe_string(text);
      break;
    }
    case Next::Array:
      found = "sequence";
      break;
    case Next::Object:
      found = "map";
      break;
  }
  return fail_here(fmt::format("invalid type: {}, expected {}", found, expecting));
}

bool Reader::read_null() {
  switch (peek()) {
    case Next::Null:
      return consume_literal("null");
    default:
      return fail_invalid_type("null");
  }
}

// The result is set before the rest of the word is checked, so it may have changed even when this
// returns false.
bool Reader::read_bool(bool& out, std::string_view expecting) {
  switch (peek()) {
    case Next::True:
      out = true;
      return consume_literal("true");
    case Next::False:
      out = false;
      return consume_literal("false");
    default:
      return fail_invalid_type(expecting);
  }
}

bool Reader::read_string(std::string& out, std::string_view expecting) {
  switch (peek()) {
    case Next::String:
      return scan_string(&out, nullptr);
    default:
      return fail_invalid_type(expecting);
  }
}

// Avoids a copy when the string has no escapes: the view then points into the input. Otherwise it
// points into scratch_, which a later string or key with escapes overwrites, so use or copy it
// before reading on.
bool Reader::read_string_view(std::string_view& out, std::string_view expecting) {
  switch (peek()) {
    case Next::String:
      return scan_string(&scratch_, &out);
    default:
      return fail_invalid_type(expecting);
  }
}

bool Reader::read_number(Number& out, std::string_view expecting) {
  switch (peek()) {
    case Next::Number:
      return scan_number(&out);
    default:
      return fail_invalid_type(expecting);
  }
}

// Accepts integers as well, so 5 reads as 5.0. Integers beyond 2^53 may be rounded, as a double
// cannot hold them all.
bool Reader::read_double(double& out, std::string_view expecting) {
  Number number;
  if (!read_number(number, expecting)) return false;
  switch (number.kind) {
    case Number::Kind::Unsigned:
      out = static_cast<double>(number.unsigned_value);
      break;
    case Number::Kind::Signed:
      out = static_cast<double>(number.signed_value);
      break;
    case Number::Kind::Float:
      out = number.float_value;
      break;
  }
  return true;
}

// Checks the number's syntax and picks the narrowest fitting kind: unsigned, then signed, then
// double. With a null out only the syntax is checked, so a skipped 1e999 passes although reading
// it would be refused.
bool Reader::scan_number(Number* out) {
  const char* start = cur_;
  const bool negative = *cur_ == '-';
  if (negative) ++cur_;
  if (at_end()) return fail_here("EOF while parsing a value");
  const char first = *cur_++;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  bool is_float = false;
  if (first == '0') {
    // A leading zero must stand alone before the point or exponent, so 01 is refused.
    if (!at_end() && is_digit(*cur_)) return fail_peek("invalid number");
  } else if (first >= '1' && first <= '9') {
    magnitude = static_cast<std::uint64_t>(first - '0');
    while (!at_end() && is_digit(*cur_)) {
      const auto digit = static_cast<std::uint64_t>(*cur_ - '0');
      // Tests before multiplying, as the product would wrap. With 1844674407370955161 so far, a
      // digit 5 just reaches the maximum and fits, while a 6 sets overflow. The remaining digits
      // are still walked to find the number's end.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        overflow = true;
      } else {
        magnitude = magnitude * 10 + digit;
      }
      ++cur_;
    }
  } else {
    return fail_here("invalid number");
  }
  if (!at_end() && *cur_ == '.') {
    ++cur_;
    is_float = true;
    if (at_end()) return fail_peek("EOF while parsing a value");
    if (!is_digit(*cur_)) return fail_peek("invalid number");
    while (!at_end() && is_digit(*cur_)) ++cur_;
  }
  if (!at_end() && (*cur_ == 'e' || *cur_ == 'E')) {
    ++cur_;
    is_float = true;
    if (!at_end() && (*cur_ == '+' || *cur_ == '-')) ++cur_;
    if (at_end()) return fail_here("EOF while parsing a value");
    if (!is_digit(*cur_++)) return fail_here("invalid number");
    while (!at_end() && is_digit(*cur_)) ++cur_;
  }
  if (out == nullptr) return true;
  if (!is_float && !overflow) {
    constexpr std::uint64_t kMinSignedMagnitude = std::uint64_t{1} << 63;
    // Minus zero without a point or exponent counts as unsigned 0, while -0.0 stays a double and
    // keeps its sign.
    if (!negative || magnitude == 0) {
      *out = Number{Number::Kind::Unsigned, magnitude, 0, 0};
      return true;
    }
    if (magnitude <= kMinSignedMagnitude) {
      // The magnitude 2^63 has no positive std::int64_t counterpart to negate, so the minimum is
      // given directly. One step further, -9223372036854775809, falls through to the double below.
      const std::int64_t value = magnitude == kMinSignedMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                                  : -static_cast<std::int64_t>(magnitude);
      *out = Number{Number::Kind::Signed, 0, value, 0};
      return true;
    }
  }
  double value = 0;
  // Fractions, exponents and integers too big for 64 bits are converted from the original digits,
  // not from magnitude, which is incomplete after an overflow.
  const auto [end, error] = std::from_chars(start, cur_, value);
  if (error == std::errc::result_out_of_range) {
    if (exceeds_range(std::string_view(start, static_cast<std::size_t>(cur_ - start)))) {
      return fail_here("number out of range");
    }
    // Numbers too small for a double become zero with their sign kept: -1e-400 reads as -0.0,
    // while 1e400 was refused above.
    value = negative ? -0.0 : 0.0;
  } else if (error != std::errc{} || end != cur_) {
    return fail_here("invalid number");
  }
  *out = Number{Number::Kind::Float, 0, 0, value};
  return true;
}

bool Reader::scan_utf8_sequence() {
  const core::Utf8Step step = core::utf8_step(std::string_view(cur_, static_cast<std::size_t>(end_ - cur_)));
  if (step.valid) {
    cur_ += step.length;
    return true;
  }
  // A broken sequence that uses up all the remaining text is one cut off by the end of the input.
  // Handling it here also keeps the step past the breaking byte inside the text.
  if (step.length == static_cast<std::size_t>(end_ - cur_)) {
    cur_ = end_;
    return fail_here("EOF while parsing a string");
  }
  // The position is just past the byte that broke the sequence.
  cur_ += step.length + 1;
  return fail_here("invalid unicode code point");
}

// Starts just behind the backslash and appends the decoded character to out. With a null out the
// escape is checked but not stored.
bool Reader::scan_escape(std::string* out) {
  if (at_end()) return fail_here("EOF while parsing a string");
  const char c = *cur_++;
  char plain = 0;
  switch (c) {
    case '"':
      plain = '"';
      break;
    case '\\':
      plain = '\\';
      break;
    case '/':
      plain = '/';
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u':
      break;
    default:
      return fail_here("invalid escape");
  }
  if (c != 'u') {
    if (out != nullptr) out->push_back(plain);
    return true;
  }
  // Consumes all four characters even if one is not a hex digit, so the refusal stands behind the
  // whole group. The mask only keeps the -1 of a bad digit from spilling into the others; valid
  // has recorded it already.
  auto hex4 = [this](std::uint32_t& value) {
    if (end_ - cur_ < 4) {
      cur_ = end_;
      return fail_here("EOF while parsing a string");
    }
    value = 0;
    bool valid = true;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_value(cur_[i]);
      valid = valid && digit >= 0;
      value = (value << 4) | static_cast<std::uint32_t>(digit & 0xF);
    }
    cur_ += 4;
    return valid || fail_here("invalid escape");
  };
  std::uint32_t code_point = 0;
  if (!hex4(code_point)) return false;
  if (code_point >= 0xDC00 && code_point <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  if (code_point >= 0xD800 && code_point <= 0xDBFF) {
    for (char expected : {'\\', 'u'}) {
      if (at_end()) return fail_here("EOF while parsing a string");
      if (*cur_++ != expected) return fail_here("unexpected end of hex escape");
    }
    std::uint32_t low = 0;
    if (!hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
    code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
  }
  if (out != nullptr) append_utf8(*out, code_point);
  return true;
}

// Starts at the opening quote and ends past the closing one. Plain stretches are copied as whole
// runs from run to the cursor. With both pointers the text goes to out only if it has escapes;
// with out alone it is always stored; with neither it is just checked.
bool Reader::scan_string(std::string* out, std::string_view* view) {
  ++cur_;  // the opening quote
  const char* run = cur_;
  bool escaped = false;
  for (;;) {
    // Rushes through plain ASCII and stops at bytes needing care: a quote, a backslash, a control
    // character or the start of a multi-byte character.
    while (cur_ != end_) {
      const auto c = static_cast<unsigned char>(*cur_);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++cur_;
    }
    if (at_end()) return fail_here("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(*cur_);
    if (c == '"') {
      if (out != nullptr) {
        if (escaped) {
          out->append(run, cur_);
          if (view != nullptr) *view = *out;
        } else if (view != nullptr) {
          *view = std::string_view(run, static_cast<std::size_t>(cur_ - run));
        } else {
          out->assign(run, cur_);
        }
      }
      ++cur_;
      return true;
    }
    // A checked multi-byte character stays part of the current run and is copied with it later.
    if (c >= 0x80) {
      if (!scan_utf8_sequence()) return false;
      continue;
    }
    if (c == '\\') {
      if (out != nullptr) {
        // The first escape drops what out held before; later ones append. For "ab\ncd", "ab" is
        // copied here, scan_escape adds the line break, and the closing quote adds "cd".
        if (!escaped) out->clear();
        out->append(run, cur_);
      }
      escaped = true;
      ++cur_;
      if (!scan_escape(out)) return false;
      run = cur_;
      continue;
    }
    ++cur_;
    return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

// The limit is tested before the bracket is consumed, which bounds the recursion of callers that
// read nested values. Setting fresh_ lets the first entry come without a comma.
bool Reader::enter_container() {
  if (depth_ + 1 > kMaxDepth) return fail_peek("recursion limit exceeded");
  ++depth_;
  ++cur_;
  fresh_ = true;
  return true;
}

bool Reader::begin_object(std::string_view expecting) {
  switch (peek()) {
    case Next::Object:
      return enter_container();
    default:
      return fail_invalid_type(expecting);
  }
}

bool Reader::begin_array(std::string_view expecting) {
  switch (peek()) {
    case Next::Array:
      return enter_container();
    default:
      return fail_invalid_type(expecting);
  }
}

// Steps to the next member and gives its key. The caller must then read or skip the value before
// calling again. The view follows the same lifetime as in read_string_view, so a key with escapes
// can be overwritten while its value is read.
Step Reader::next_key(std::string_view& key) {
  assert(!pending_colon_ && "the previous key's value was neither read nor skipped");
  const Step step = step_to_entry('}', "an object", "expected `,` or `}`");
  if (step != Step::Item) return step;
  // The comma operator drops the false that fail_peek returns and yields Step::Failed.
  if (*cur_ != '"') return fail_peek("key must be a string"), Step::Failed;
  if (!scan_string(&scratch_, &key)) return Step::Failed;
  pending_colon_ = true;
  return Step::Item;
}

Step Reader::next_element() { return step_to_entry(']', "a list", "expected `,` or `]`"); }

// Moves past the separator to the next entry, or past the closing bracket. In [1,2] the first call
// finds fresh_ set and asks for no comma, the second consumes the comma, and the third returns
// End.
Step Reader::step_to_entry(char close, std::string_view container, std::string_view expected_separator) {
  if (failed_) return Step::Failed;
  skip_whitespace();
  if (at_end()) return fail_peek(fmt::format("EOF while parsing {}", container)), Step::Failed;
  if (*cur_ == close) {
    close_offset_ = offset();
    ++cur_;
    --depth_;
    // One flag serves all levels. The container just closed was itself an entry of its parent, so
    // the parent's next entry needs a comma, as in [[],1].
    fresh_ = false;
    return Step::End;
  }
  if (!fresh_) {
    if (*cur_ != ',') return fail_peek(std::string(expected_separator)), Step::Failed;
    ++cur_;
    skip_whitespace();
    if (at_end()) return fail_peek("EOF while parsing a value"), Step::Failed;
    if (*cur_ == close) return fail_peek("trailing comma"), Step::Failed;
  }
  fresh_ = false;
  return Step::Item;
}

// Closes an array whose expected elements have all been read, so a further element is refused.
// Reading a pair from [1,2,3] stops at the 3 with "trailing characters". It leaves close_offset_
// as it was.
bool Reader::end_fixed_array() {
  if (failed_) return false;
  skip_whitespace();
  if (at_end()) return fail_peek("EOF while parsing a list");
  if (*cur_ == ']') {
    ++cur_;
    --depth_;
    fresh_ = false;
    return true;
  }
  if (*cur_ == ',') {
    ++cur_;
    skip_whitespace();
    if (!at_end() && *cur_ == ']') return fail_peek("trailing comma");
  }
  return fail_peek("trailing characters");
}

// Passes over one value of whatever kind, checking its syntax but storing nothing. Open brackets
// are kept on skip_stack_ rather than in recursive calls, so nesting here is not held to
// kMaxDepth, and depth_ and fresh_ stay as they were for the enclosing container.
bool Reader::skip_value() {
  if (failed_) return false;
  if (pending_colon_ && !take_pending_colon()) return false;
  skip_stack_.clear();
  auto skip_key = [this] {
    skip_whitespace();
    if (at_end()) return fail_peek("EOF while parsing an object");
    if (*cur_ != '"') return fail_peek("key must be a string");
    if (!scan_string(nullptr, nullptr)) return false;
    skip_whitespace();
    if (at_end()) return fail_peek("EOF while parsing an object");
    if (*cur_ != ':') return fail_peek("expected `:`");
    ++cur_;
    return true;
  };
  for (;;) {
    skip_whitespace();
    if (at_end()) return fail_peek("EOF while parsing a value");
    const char c = *cur_;
    bool opened = false;
    switch (c) {
      case 'n':
        if (!consume_literal("null")) return false;
        break;
      case 't':
        if (!consume_literal("true")) return false;
        break;
      case 'f':
        if (!consume_literal("false")) return false;
        break;
      case '"':
        if (!scan_string(nullptr, nullptr)) return false;
        break;
      case '[':
      case '{': {
        const char close = c == '[' ? ']' : '}';
        ++cur_;
        skip_whitespace();
        // An empty container is a finished value, so it never goes on the stack. Handling it here
        // also lets the code below demand a key right after an opening brace.
        if (!at_end() && *cur_ == close) {
          ++cur_;
          break;
        }
        skip_stack_.push_back(c);
        if (c == '{' && !skip_key()) return false;
        opened = true;
        break;
      }
      default:
        if (c != '-' && !is_digit(c)) return fail_peek("expected value");
        if (!scan_number(nullptr)) return false;
    }
    // After an opening bracket the next thing must be a value, so the closing step is passed over.
    // In {"a":[1,2]} both brackets go on the stack before the 1 is read.
    if (opened) continue;
    // A value ended: close what it ended, or move on to the next entry.
    for (;;) {
      // An empty stack means that the value which just ended is the one the caller asked to skip.
      if (skip_stack_.empty()) return true;
      const bool in_list = skip_stack_.back() == '[';
      const char close = in_list ? ']' : '}';
      skip_whitespace();
      if (at_end()) return fail_peek(in_list ? "EOF while parsing a list" : "EOF while parsing an object");
      if (*cur_ == close) {
        ++cur_;
        skip_stack_.pop_back();
        // The closed container was itself a value, so the same checks run again for its parent; ]}
        // is handled in two rounds.
        continue;
      }
      if (*cur_ != ',') return fail_peek(in_list ? "expected `,` or `]`" : "expected `,` or `}`");
      ++cur_;
      skip_whitespace();
      if (!at_end() && *cur_ == close) return fail_peek("trailing comma");
      if (!in_list && !skip_key()) return false;
      break;
    }
  }
}

// Gives the skipped value as raw JSON text, a view into the input. Peeking first moves the start
// past the colon and whitespace, so the view begins at the value's first byte and ends right
// behind its last.
bool Reader::skip_value(std::string_view& text) {
  if (peek() == Next::Invalid) return false;
  const std::size_t start = offset();
  if (!skip_value()) return false;
  text = std::string_view(begin_ + start, offset() - start);
  return true;
}

bool Reader::finish() {
  if (failed_) return false;
  skip_whitespace();
  if (!at_end()) return fail_peek("trailing characters");
  return true;
}

// Captures what is needed to read the same value again, including a colon still pending when the
// mark is taken between a key and its value.
Reader::Mark Reader::mark() const { return Mark{offset(), depth_, fresh_, pending_colon_}; }

// Returns to a mark, for instance after looking ahead. A refusal cannot be undone this way: the
// state then stays put and the stored error remains. Neither scratch_ nor close_offset_ is
// restored, so a key held as a view may have changed by then.
void Reader::rewind(const Mark& mark) {
  if (failed_) return;
  cur_ = begin_ + mark.offset;
  depth_ = mark.depth;
  fresh_ = mark.fresh;
  pending_colon_ = mark.pending_colon;
}

}  // namespace ombrel::json
