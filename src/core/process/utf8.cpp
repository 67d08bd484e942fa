/*
 * Checks or repairs text by stepping through it one sequence at a time. Both public functions
 * share the same decoder, so text that passes the check comes out of the repair unchanged.
 */
#include "core/process/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace ombrel::core {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `at`, or 0 with `invalid_length` set to the bytes to replace.
std::size_t sequence_length(std::string_view bytes, std::size_t at, std::size_t& invalid_length) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(at);
  invalid_length = 1;
  if (lead < 0x80) return 1;
  std::size_t need = 0;
  // Bounds for the second byte only. Some leads narrow them to shut out overlong forms (E0, F0),
  // surrogates (ED) and values above U+10FFFF (F4).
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
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (at + i >= bytes.size()) return 0;
    const std::uint8_t next = byte(at + i);
    const std::uint8_t lo = i == 1 ? low : 0x80;
    const std::uint8_t hi = i == 1 ? high : 0xBF;
    if (next < lo || next > hi) return 0;
    // Counts the good bytes so far: in E2 82 41 the first two become one replacement, and 41 is
    // read again as a character of its own.
    invalid_length = i + 1;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t invalid = 0;
    const std::size_t length = sequence_length(bytes, at, invalid);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t invalid = 0;
    const std::size_t length = sequence_length(bytes, at, invalid);
    if (length == 0) {
      out.append(kReplacement);
      // At least 1, so the loop moves on even after a bad lead byte.
      at += invalid;
    } else {
      out.append(bytes.substr(at, length));
      at += length;
    }
  }
  return out;
}

}  // namespace ombrel::core
