// Hexadecimal text of bytes: written in lower case, two digits a byte, high half first.
//
//   hex_lower(digest)          "9f86d0..."
//   hex_decode("9F86")         either letter case is read; an odd length or another character fails
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/crypto/secure_buffer.hpp"

namespace ombrel::core {

std::string hex_lower(ByteView bytes);

std::expected<Bytes, std::string> hex_decode(std::string_view text);
// For secrets stored as hex: the bytes never pass through an ordinary buffer.
std::expected<SecureBuffer, std::string> hex_decode_secret(std::string_view text);

}  // namespace ombrel::core
