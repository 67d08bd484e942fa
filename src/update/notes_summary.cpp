/*
 * Reduces notes to the first sentence of their first line, shortened with an ellipsis when too
 * long. The text is decoded to code points first, so limits count characters and a cut never
 * splits one, then encoded again at the end. A missing or blank first line, or an ellipsis met
 * before the sentence ends, gives an empty string.
 */
#include "update/notes_summary.hpp"

#include <cstdint>
#include <vector>

#include "core/encoding/utf8.hpp"

namespace ombrel::update {
namespace {

// The text as Unicode scalar values; an ill-formed byte stands for itself (it is not white space).
std::vector<char32_t> decode(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    int length = 1;
    char32_t value = byte;
    if (byte >= 0xF0 && byte < 0xF8) {
      length = 4;
      value = byte & 0x07;
    } else if (byte >= 0xE0) {
      // Bytes from 0xF8 up also land here, and keep length 1.
      length = byte < 0xF0 ? 3 : 1;
      value = byte & 0x0F;
    } else if (byte >= 0xC0) {
      length = 2;
      value = byte & 0x1F;
    }
    if (length > 1 && i + static_cast<std::size_t>(length) <= text.size()) {
      bool ok = true;
      for (int k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
        ok = ok && (next & 0xC0) == 0x80;
        value = (value << 6) | (next & 0x3F);
      }
      if (ok) {
        out.push_back(value);
        i += static_cast<std::size_t>(length);
        continue;
      }
    }
    // Only the lead byte is used up, so the bytes after it are decoded afresh: C3 41 yields
    // U+00C3, then the letter A.
    out.push_back(byte);
    ++i;
  }
  return out;
}

std::vector<char32_t> trimmed(std::vector<char32_t> text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && core::is_white_space(text[begin])) ++begin;
  while (end > begin && core::is_white_space(text[end - 1])) --end;
  return {text.begin() + static_cast<std::ptrdiff_t>(begin), text.begin() + static_cast<std::ptrdiff_t>(end)};
}

constexpr char32_t kEllipsis = U'\u2026';

}  // namespace

std::string notes_summary(std::optional<std::string_view> notes) {
  std::string_view first_line = notes.value_or("");
  if (const auto feed = first_line.find('\n'); feed != std::string_view::npos) {
    first_line = first_line.substr(0, feed);
  }
  const std::vector<char32_t> line = trimmed(decode(first_line));
  if (line.empty()) return {};

  // Stays at the line's length when no end mark is found, so the whole line counts as the
  // sentence.
  std::size_t end = line.size();  // one past the sentence's last character
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char32_t c = line[i];
    if (c == U'!' || c == U'?') {
      end = i + 1;
      break;
    }
    if (c == kEllipsis) return {};
    if (c != U'.') continue;
    std::size_t run = 1;
    while (i + run < line.size() && line[i + run] == U'.') ++run;
    if (run >= 3) return {};
    if (run == 2) {
      // One step here and one from the loop pass both points.
      i += 1;  // two points do not end it; go on after them
      continue;
    }
    // A point inside a number or name doesn't end the sentence: "Version 1.2 is out. More" stops
    // after "out."
    if (i + 1 == line.size() || core::is_white_space(line[i + 1])) {
      end = i + 1;
      break;
    }
  }
  std::vector<char32_t> sentence = trimmed({line.begin(), line.begin() + static_cast<std::ptrdiff_t>(end)});

  if (sentence.size() > kSummaryMaxCharacters) {
    // One place is left free, so that the ellipsis added below keeps the result within the limit.
    sentence.resize(kSummaryMaxCharacters - 1);
    std::size_t last_space = sentence.size();
    for (std::size_t i = 0; i < sentence.size(); ++i) {
      if (core::is_white_space(sentence[i])) last_space = i;
    }
    // Drops the last word, which the cut may have split; a text with no space keeps its hard cut.
    if (last_space != sentence.size()) sentence.resize(last_space);
    // Keeps the ellipsis from following a space or a comma, semicolon or colon.
    while (!sentence.empty() && (core::is_white_space(sentence.back()) || sentence.back() == U',' ||
                                 sentence.back() == U';' || sentence.back() == U':')) {
      sentence.pop_back();
    }
    sentence.push_back(kEllipsis);
  }
  std::string out;
  for (const char32_t c : sentence) core::append_utf8(out, c);
  return out;
}

}  // namespace ombrel::update
