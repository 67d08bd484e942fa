// Small text rules shared by the host normaliser and the password save.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace ombrel::portal {

// The UTF-8 character at `at` and its length; a byte that starts no valid sequence decodes as itself.
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view text, std::size_t at);

// Unicode White_Space.
bool is_white_space(std::uint32_t c);
// U+0000 to U+001F and U+007F to U+009F.
bool is_control(std::uint32_t c);
bool has_control(std::string_view text);

// Without white space at either end.
std::string_view trim(std::string_view text);

}  // namespace ombrel::portal
