#include "portal/host.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace ombrel::portal {
namespace {

// Decodes the UTF-8 sequence at `at`; an invalid byte decodes as itself with length 1.
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  std::size_t length = lead < 0x80           ? 1
                       : (lead >> 5) == 0x6  ? 2
                       : (lead >> 4) == 0xE  ? 3
                       : (lead >> 3) == 0x1E ? 4
                                             : 0;
  if (length <= 1 || at + length > text.size()) return {lead, 1};
  std::uint32_t code = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {lead, 1};
    code = (code << 6) | (byte(at + i) & 0x3F);
  }
  return {code, length};
}

// Unicode White_Space.
bool is_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_control(std::uint32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const auto [code, length] = decode_at(text, start);
    if (!is_space(code)) break;
    start += length;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last character.
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<std::uint8_t>(text[begin]) & 0xC0) == 0x80 && end - begin < 4)
      --begin;
    const auto [code, length] = decode_at(text, begin);
    if (begin + length != end || !is_space(code)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

bool is_tenant_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

std::vector<std::string_view> split_labels(std::string_view host) {
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    labels.push_back(
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return labels;
    start = dot + 1;
  }
}

}  // namespace

std::optional<std::string> normalize_host(std::string_view link_or_host) {
  std::string_view rest = trim(link_or_host);

  for (std::size_t at = 0; at < rest.size();) {
    const auto [code, length] = decode_at(rest, at);
    if (is_space(code) || is_control(code) || code == '\\') return std::nullopt;
    at += length;
  }

  if (const std::size_t scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    if (scheme_end != 5 || !equals_ignoring_ascii_case(rest.substr(0, 5), "https")) return std::nullopt;
    rest.remove_prefix(8);
  }

  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.empty()) return std::nullopt;
  if (rest.find_first_of("@:") != std::string_view::npos) return std::nullopt;

  std::string host(rest);
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }

  const auto labels = split_labels(host);
  if (labels.size() != 4) return std::nullopt;
  const std::string_view tenant = labels[0];
  const std::string_view shard = labels[1];
  if (tenant.empty()) return std::nullopt;
  for (const char c : tenant) {
    if (!is_tenant_char(c)) return std::nullopt;
  }
  if (shard.size() < 3 || shard.size() > 5 || !shard.starts_with("wd")) return std::nullopt;
  for (const char c : shard.substr(2)) {
    if (!is_digit(c)) return std::nullopt;
  }
  if (std::string(labels[2]) + "." + std::string(labels[3]) != kCareerSiteDomain) return std::nullopt;
  return host;
}

}  // namespace ombrel::portal
