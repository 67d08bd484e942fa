#include "crashlog/redact.hpp"

#include <cstddef>

namespace ombrel::crashlog {
namespace {

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Characters that may stand inside a base64 token (either alphabet). Any other character ends a
// piece, so "key=<jwt>", "\n<jwt>" and JSON such as "token":"<jwt>" are still caught.
bool is_piece_char(char c) { return is_token_char(c) || c == '.' || c == '+' || c == '/'; }

// Masks every device token: the prefix stays, the run of token characters after it goes.
std::string mask_device_tokens(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t found = word.find(kDeviceTokenPrefix, pos);
    if (found == std::string_view::npos) break;
    std::size_t run_end = found + kDeviceTokenPrefix.size();
    while (run_end < word.size() && is_token_char(word[run_end])) ++run_end;
    out.append(word.substr(pos, found + kDeviceTokenPrefix.size() - pos));
    out.append(kDeviceTokenMask);
    pos = run_end;
  }
  out.append(word.substr(pos));
  return out;
}

// Three dot-separated parts of token characters, the first starting with the JWT lead.
bool is_jwt_like(std::string_view candidate) {
  std::string_view parts[3];
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = candidate.find('.', start);
    const std::string_view part =
        candidate.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (count == 3) return false;
    parts[count++] = part;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != 3) return false;
  if (!parts[0].starts_with(kJwtLead) || parts[1].empty() || parts[2].empty()) return false;
  for (const auto part : parts) {
    for (const char c : part) {
      if (!is_token_char(c)) return false;
    }
  }
  return true;
}

// One piece: trims non-token characters off both ends and masks what remains when it is JWT-like; the
// trimmed characters (quotes, slashes, ...) stay around the mask. Points at the ends are trimmed too: a
// token never starts or ends with one, and one that ends a sentence ("... eyJ….sig.") must not hide it.
void append_piece(std::string& out, std::string_view piece) {
  std::size_t begin = 0;
  std::size_t end = piece.size();
  while (begin < end && !is_token_char(piece[begin])) ++begin;
  while (end > begin && !is_token_char(piece[end - 1])) --end;
  const std::string_view candidate = piece.substr(begin, end - begin);
  if (!is_jwt_like(candidate)) {
    out.append(piece);
    return;
  }
  out.append(piece.substr(0, begin));
  out.append(kJwtMask);
  out.append(piece.substr(end));
}

std::string mask_jwts(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  std::size_t pos = 0;
  while (pos < word.size()) {
    if (!is_piece_char(word[pos])) {
      out.push_back(word[pos++]);
      continue;
    }
    std::size_t end = pos;
    while (end < word.size() && is_piece_char(word[end])) ++end;
    append_piece(out, word.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

std::string redact_word(std::string_view word) { return mask_jwts(mask_device_tokens(word)); }

}  // namespace

std::string redact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t space = text.find(' ', start);
    const std::string_view word =
        text.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
    out.append(redact_word(word));
    if (space == std::string_view::npos) break;
    out.push_back(' ');
    start = space + 1;
  }
  return out;
}

}  // namespace ombrel::crashlog
