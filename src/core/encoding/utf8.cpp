/*
 * Checks, repairs, cuts and converts UTF-8 text. utf8_step judges one sequence at a time, and both
 * the validity check and the lossy repair advance by the length it reports. decode_utf8 repairs
 * its input first, so its own loop can trust every lead byte. The prefix and counting functions
 * skip that judgement and only tell continuation bytes from the rest.
 */
#include "core/encoding/utf8.hpp"

#include <cstdint>

namespace ombrel::core {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(char c) { return (static_cast<std::uint8_t>(c) & 0xC0) == 0x80; }

}  // namespace

Utf8Step utf8_step(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return {true, 1};
  std::size_t need = 0;
  // The second byte's range is narrower after some leads: that is what rules out overlong forms,
  // surrogates and code points above U+10FFFF.
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // Continuation bytes, C0 and C1 (which could only begin overlong forms) and F5 upwards cannot
    // start a sequence.
    return {false, 0};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= bytes.size()) return {false, i};
    const std::uint8_t next = byte(i);
    if (next < low || next > high) return {false, i};
    // The narrowed range applies to the second byte alone; later ones may be anything from 80 to
    // BF.
    low = 0x80;
    high = 0xBF;
  }
  return {true, need + 1};
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const Utf8Step step = utf8_step(bytes);
    if (!step.valid) return false;
    bytes.remove_prefix(step.length);
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Utf8Step step = utf8_step(bytes);
    if (step.valid) {
      out.append(bytes.substr(0, step.length));
      bytes.remove_prefix(step.length);
    } else {
      out.append(kReplacement);
      // A length of 0 still has to consume the bad byte, or the loop would never end. For E2 82 41
      // the step reports 2, so one replacement stands for E2 82 and the 41 is then read as "A".
      bytes.remove_prefix(step.length == 0 ? 1 : step.length);
    }
  }
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  std::size_t end = 0;
  for (std::size_t count = 0; count < limit && end < text.size(); ++count) {
    // The first byte is taken whatever it is, so a stray continuation byte at the front still
    // makes progress.
    ++end;
    while (end < text.size() && is_continuation(text[end])) ++end;
  }
  return text.substr(0, end);
}

std::size_t count_code_points(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += is_continuation(c) ? 0 : 1;
  return count;
}

std::string_view utf8_prefix_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte left out; while it is a continuation byte the cut lies inside a
  // character. With "a" followed by E2 82 AC and a limit of 3, end moves from 3 back to 1 and only
  // "a" is kept.
  std::size_t end = max_bytes;
  while (end > 0 && is_continuation(text[end])) --end;
  return text.substr(0, end);
}

std::u32string decode_utf8(std::string_view bytes) {
  const std::string valid = to_utf8_lossy(bytes);
  std::u32string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const auto lead = static_cast<std::uint8_t>(valid[i]);
    // These coarse bounds and the unchecked valid[i + k] hold only because the text was repaired
    // above. E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1   ? lead
                 : length == 2 ? (lead & 0x1F)
                 : length == 3 ? (lead & 0x0F)
                               : (lead & 0x07);
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<std::uint8_t>(valid[i + k]) & 0x3F);
    out.push_back(c);
    i += length;
  }
  return out;
}

// The size of the value alone picks the form, so callers pass real code points, not surrogates or
// values above 0x10FFFF. 0xE9 becomes C3 A9.
void append_utf8(std::string& out, char32_t code_point) {
  const char32_t c = code_point;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string encode_utf8(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (const char32_t c : code_points) append_utf8(out, c);
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace ombrel::core
