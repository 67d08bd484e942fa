// Base64 (RFC 4648): the standard alphabet with "=" padding, and the URL-safe alphabet without padding.
//
//   base64_encode(digest)        "n4bQgYhMfWWaL+qgxVrQFaO/TxsrC4Is0V1sFbDwCgg="
//   base64url_encode(key)        43 characters for 32 bytes, no "="
//
// Decoding the standard form wants whole four-character groups with padding only at the end; decoding the
// URL-safe form wants no padding at all (a length of 4n + 1 cannot be valid). In both, left-over low bits
// of the last group are ignored.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/bytes.hpp"

namespace ombrel::core {

std::string base64_encode(ByteView bytes);
std::expected<Bytes, std::string> base64_decode(std::string_view text);

std::string base64url_encode(ByteView bytes);
std::expected<Bytes, std::string> base64url_decode(std::string_view text);

}  // namespace ombrel::core
