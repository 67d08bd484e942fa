/*
 * Checks outside ids byte by byte and escapes them for logs. Bytes from 0x80 up count as ordinary
 * in both, so UTF-8 names pass unchanged.
 */
#include "records/outside_id.hpp"

#include <fmt/format.h>

namespace ombrel::records {

namespace {

constexpr std::size_t kLoggedBytes = 64;

bool is_control(unsigned char byte) { return byte < 0x20 || byte == 0x7f; }

}  // namespace

bool usable_as_folder_name(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes || id == "." || id == "..") return false;
  for (const char c : id) {
    if (c == '/' || c == '\\' || is_control(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string id_for_log(std::string_view id) {
  // The limit counts input bytes, before escaping: 64 control bytes come out as 256 characters.
  const bool cut = id.size() > kLoggedBytes;
  std::string out;
  for (const char c : id.substr(0, kLoggedBytes)) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (is_control(byte)) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  // The ellipsis stands outside the quotes, apart from the id's own text.
  return fmt::format("\"{}\"{}", out, cut ? "…" : "");
}

}  // namespace ombrel::records
