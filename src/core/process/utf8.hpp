// UTF-8 checks for text that arrives from child processes.
#pragma once

#include <string>
#include <string_view>

namespace ombrel::core {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 with every ill-formed sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace ombrel::core
