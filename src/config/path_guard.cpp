/*
 * Guards paths in two ways. One check looks only at the text of a name and never touches the disk;
 * the other resolves both paths through the file system and compares the results.
 */
#include "config/path_guard.hpp"

#include <algorithm>

namespace ombrel::config {

std::optional<std::filesystem::path> child_path(const std::filesystem::path& parent, std::string_view name) {
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // A NUL would end the path early in system calls, so "a", NUL, "b" would reach them as "a".
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return parent / std::filesystem::path(std::string(name));
}

bool is_inside(const std::filesystem::path& parent, const std::filesystem::path& candidate) {
  std::error_code ec;
  // Made absolute first, because weakly_canonical can leave a path relative when none of it
  // exists.
  const auto resolved_parent = std::filesystem::weakly_canonical(std::filesystem::absolute(parent, ec), ec);
  if (ec) return false;
  const auto resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(candidate, ec), ec);
  if (ec) return false;
  auto parent_it = resolved_parent.begin();
  auto it = resolved.begin();
  // Compares whole elements, so "/data/shots2" is not inside "/data/shots", although its text
  // starts the same.
  for (; parent_it != resolved_parent.end(); ++parent_it, ++it) {
    // A trailing separator of the parent shows up as an empty last element.
    if (parent_it->empty() && std::next(parent_it) == resolved_parent.end()) break;
    if (it == resolved.end() || *it != *parent_it) return false;
  }
  // Strictly inside: something must follow the parent's own elements.
  return std::any_of(it, resolved.end(), [](const auto& part) { return !part.empty(); });
}

}  // namespace ombrel::config
