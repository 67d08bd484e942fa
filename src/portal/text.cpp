/*
 * Walks UTF-8 text one character at a time, for the control character check and for trimming. Both
 * step by the length decode_at returns, which is at least 1, so malformed bytes cannot stall them.
 */
#include "portal/text.hpp"

#include "core/encoding/utf8.hpp"

namespace ombrel::portal {

// Reads the byte at the position without a bounds check, so callers must pass a position inside
// the text.
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  const std::size_t length = lead < 0x80           ? 1
                             : (lead >> 5) == 0x6  ? 2
                             : (lead >> 4) == 0xE  ? 3
                             : (lead >> 3) == 0x1E ? 4
                                                   : 0;
  if (length <= 1 || at + length > text.size()) return {lead, 1};
  // The mask keeps the lead byte's payload bits. For C3 A9, 0x7F >> 2 is 0x1F, which leaves 3, and
  // the loop makes (3 << 6) | 0x29 = 0xE9.
  std::uint32_t code = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {lead, 1};
    code = (code << 6) | (byte(at + i) & 0x3F);
  }
  return {code, length};
}

bool is_white_space(std::uint32_t c) { return core::is_white_space(static_cast<char32_t>(c)); }

bool is_control(std::uint32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool has_control(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto [code, length] = decode_at(text, at);
    if (is_control(code)) return true;
    at += length;
  }
  return false;
}

std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const auto [code, length] = decode_at(text, start);
    if (!is_white_space(code)) break;
    start += length;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Back to the first byte of the last character.
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<std::uint8_t>(text[begin]) & 0xC0) == 0x80 && end - begin < 4)
      --begin;
    const auto [code, length] = decode_at(text, begin);
    // A character that ends short of the end means stray continuation bytes follow it, as in a
    // space and then 0x80; trimming stops there.
    if (begin + length != end || !is_white_space(code)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

}  // namespace ombrel::portal
