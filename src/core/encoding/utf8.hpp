// UTF-8: the one place that decides what is well-formed, for text from files, child processes, the
// network and the environment.
//
//   is_valid_utf8(bytes)          no overlong forms, no surrogates, nothing above U+10FFFF
//   to_utf8_lossy(bytes)          every ill-formed part replaced by U+FFFD
//   utf8_prefix(text, 200)        the first 200 code points, never splitting one
//   utf8_prefix_bytes(text, 255)  the longest prefix within 255 bytes, never splitting a character
//   utf8_step(bytes)              how the sequence at the front reads, for scanners with their own errors
//   decode_utf8 / encode_utf8     code points, for rules that work on characters (lossy on bad input)
//   is_white_space(c)             Unicode's White_Space property
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ombrel::core {

struct Utf8Step {
  bool valid = false;
  // Well-formed: the length of the sequence. Ill-formed: how many bytes start a well-formed sequence before
  // the byte that breaks it (0 when the first byte cannot start one; every byte left when the text ends
  // inside the sequence).
  std::size_t length = 0;
};

// How the sequence at the front of `bytes` (not empty) reads.
Utf8Step utf8_step(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 with every ill-formed sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string to_utf8_lossy(std::string_view bytes);

// The first `limit` code points of UTF-8 text; a sequence is never split, even an ill-formed one.
std::string_view utf8_prefix(std::string_view text, std::size_t limit);

// How many code points well-formed UTF-8 text holds.
std::size_t count_code_points(std::string_view text);

// The longest prefix of UTF-8 text that fits in `max_bytes` bytes without splitting a character.
std::string_view utf8_prefix_bytes(std::string_view text, std::size_t max_bytes);

// The code points of the bytes read as UTF-8, every ill-formed part read as U+FFFD.
std::u32string decode_utf8(std::string_view bytes);
void append_utf8(std::string& out, char32_t code_point);
std::string encode_utf8(std::u32string_view code_points);

bool is_white_space(char32_t code_point);

}  // namespace ombrel::core
