/*
 * Turns bytes into hex text and back, with one checker and one decoding loop shared by the
 * ordinary and the secret decoder. Both decoders check the whole text before they allocate or
 * write, so a refusal never leaves partial output. Empty text decodes to an empty buffer.
 */
#include "core/encoding/hex.hpp"

#include <fmt/format.h>

#include <span>

namespace ombrel::core {

namespace {

constexpr std::string_view kDigits = "0123456789abcdef";

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::expected<void, std::string> check(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(fmt::format("odd number of hex digits ({})", text.size()));
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The message gives the offset and not the character, so no part of a secret's text gets into
    // the error.
    if (digit_value(text[i]) < 0) return std::unexpected(fmt::format("invalid hex digit at offset {}", i));
  }
  return {};
}

// Needs text that passed check: a -1 from digit_value would be folded silently into the byte. "9F"
// gives 9 << 4 | 15, which is 0x9F.
void decode_into(std::string_view text, std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(digit_value(text[2 * i]) << 4 | digit_value(text[2 * i + 1]));
  }
}

}  // namespace

std::string hex_lower(ByteView bytes) {
  std::string text(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return text;
}

std::expected<Bytes, std::string> hex_decode(std::string_view text) {
  if (auto ok = check(text); !ok) return std::unexpected(ok.error());
  Bytes bytes(text.size() / 2);
  decode_into(text, bytes);
  return bytes;
}

std::expected<SecureBuffer, std::string> hex_decode_secret(std::string_view text) {
  if (auto ok = check(text); !ok) return std::unexpected(ok.error());
  SecureBuffer bytes(text.size() / 2);
  decode_into(text, bytes.span());
  return bytes;
}

}  // namespace ombrel::core
