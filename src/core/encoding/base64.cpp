/*
 * Converts between bytes and base64 text, in the padded standard alphabet and the unpadded
 * URL-safe one. Both variants share one encoder and one decoder that take the alphabet as a
 * parameter. The standard decoder strips the padding first, because the shared decoder treats '='
 * as an invalid character.
 */
#include "core/encoding/base64.hpp"

#include <fmt/format.h>

#include <array>

namespace ombrel::core {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(ByteView bytes, std::string_view alphabet, bool pad) {
  std::string text;
  // Rounds up to whole groups, so 4 bytes reserve 8 characters; unpadded text may use fewer.
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    text += alphabet[group >> 18 & 63];
    text += alphabet[group >> 12 & 63];
    text += alphabet[group >> 6 & 63];
    text += alphabet[group & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero. The single byte 0x41 gives 0x410000, whose top two 6-bit values
    // are both 16, so the text is "QQ", or "QQ==" with padding.
    const std::uint32_t group = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
    text += alphabet[group >> 18 & 63];
    text += alphabet[group >> 12 & 63];
    if (rest == 2) text += alphabet[group >> 6 & 63];
    if (pad) text.append(rest == 1 ? 2 : 1, '=');
  }
  return text;
}

// Decodes unpadded text in `alphabet`.
std::expected<Bytes, std::string> decode(std::string_view text, std::string_view alphabet,
                                         std::size_t offset) {
  std::array<int, 256> values{};
  values.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    values[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);

  // One leftover character carries 6 bits, too few for a byte. Adding `offset` makes the message
  // give the length before padding was stripped.
  if (text.size() % 4 == 1)
    return std::unexpected(fmt::format("invalid base64 length {}", text.size() + offset));
  Bytes bytes;
  bytes.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t group = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int value = values[static_cast<unsigned char>(text[i])];
    if (value < 0) return std::unexpected(fmt::format("invalid base64 character at offset {}", i));
    group = group << 6 | static_cast<std::uint32_t>(value);
    bits += 6;
    // Emits a byte once 8 bits are waiting: "QQ" collects 12 bits with value 1040, and 1040 >> 4
    // gives 0x41. Older bits shifted out of `group` have already been emitted.
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>(group >> bits & 0xFF));
    }
  }
  return bytes;
}

}  // namespace

std::string base64_encode(ByteView bytes) { return encode(bytes, kStandard, true); }

std::expected<Bytes, std::string> base64_decode(std::string_view text) {
  // Padded text comes in whole groups of four; empty text passes and decodes to no bytes.
  if (text.size() % 4 != 0) return std::unexpected(fmt::format("invalid base64 length {}", text.size()));
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  return decode(text.substr(0, text.size() - padding), kStandard, padding);
}

std::string base64url_encode(ByteView bytes) { return encode(bytes, kUrlSafe, false); }

std::expected<Bytes, std::string> base64url_decode(std::string_view text) {
  return decode(text, kUrlSafe, 0);
}

}  // namespace ombrel::core
