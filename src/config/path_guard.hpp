// Paths built from identifiers that come from outside (pick, rendition, workshop and hold ids) and paths
// reported by the engine are checked before anything is written or removed through them.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace ombrel::config {

// `parent` / `name` when the name can only ever denote a direct child of parent: not empty, not "." or
// "..", and without a path separator or a NUL byte. Nothing otherwise.
std::optional<std::filesystem::path> child_path(const std::filesystem::path& parent, std::string_view name);

// Whether `candidate` lies strictly inside `parent` once both are resolved (links followed as far as the
// path exists, "." and ".." removed).
bool is_inside(const std::filesystem::path& parent, const std::filesystem::path& candidate);

}  // namespace ombrel::config
