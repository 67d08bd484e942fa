/*
 * Reduces a link or bare host to one lower-case host, or to nothing as soon as a check fails. The
 * text is trimmed and scanned whole, then stripped of scheme and path, and only then split into
 * labels, so the label checks see the host alone.
 */
#include "portal/host.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include "portal/text.hpp"

namespace ombrel::portal {
namespace {

bool is_tenant_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Folds only the first text; the second must already be lower-case.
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

  // Runs before the path is cut off, so a space or backslash anywhere in the link refuses it, not
  // just one in the host.
  for (std::size_t at = 0; at < rest.size();) {
    const auto [code, length] = decode_at(rest, at);
    if (is_white_space(code) || is_control(code) || code == '\\') return std::nullopt;
    at += length;
  }

  if (const std::size_t scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    // The scheme must fill exactly the first five characters; the eight removed below are "https"
    // and "://".
    if (scheme_end != 5 || !equals_ignoring_ascii_case(rest.substr(0, 5), "https")) return std::nullopt;
    rest.remove_prefix(8);
  }

  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.empty()) return std::nullopt;
  // Refuses user names and ports, even ":443", so one site can't get two keys.
  if (rest.find_first_of("@:") != std::string_view::npos) return std::nullopt;

  std::string host(rest);
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }

  const auto labels = split_labels(host);
  // Tenant, shard and the domain's own two labels; a trailing dot adds an empty fifth and is
  // refused.
  if (labels.size() != 4) return std::nullopt;
  const std::string_view tenant = labels[0];
  const std::string_view shard = labels[1];
  if (tenant.empty()) return std::nullopt;
  for (const char c : tenant) {
    if (!is_tenant_char(c)) return std::nullopt;
  }
  // "wd" and one to three digits: "wd5" and "wd103" pass, "wd" and "wd1234" do not.
  if (shard.size() < 3 || shard.size() > 5 || !shard.starts_with("wd")) return std::nullopt;
  for (const char c : shard.substr(2)) {
    if (!is_digit(c)) return std::nullopt;
  }
  if (std::string(labels[2]) + "." + std::string(labels[3]) != kCareerSiteDomain) return std::nullopt;
  return host;
}

}  // namespace ombrel::portal
