// Base64url without padding, as the sealing side writes a box's binary fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ombrel::lockbox {

// Refuses padding, any character outside the base64url alphabet and a length of 4n + 1.
// Left-over low bits of a final group are ignored.
std::optional<std::vector<std::uint8_t>> b64url_decode(std::string_view text);

}  // namespace ombrel::lockbox
