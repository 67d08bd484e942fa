// Map files: small JSON objects in the data directory whose values are all texts or all whole numbers
// (lockbox_stored.json, lockbox_prev.json, lockbox_walls.json, lockbox_removed.json,
// lockbox_removed_local.json), and the one lock their writers share.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace ombrel::config {

using StringMap = std::map<std::string, std::string, std::less<>>;
using NumberMap = std::map<std::string, std::int64_t, std::less<>>;

inline constexpr std::string_view kLockboxWallsFile = "lockbox_walls.json";
inline constexpr std::string_view kLockboxStoredFile = "lockbox_stored.json";
inline constexpr std::string_view kLockboxPrevFile = "lockbox_prev.json";
inline constexpr std::string_view kLockboxRemovedFile = "lockbox_removed.json";
inline constexpr std::string_view kLockboxRemovedLocalFile = "lockbox_removed_local.json";

// Parses a map file's text. Nothing when it is not one object of the right values (a repeated key keeps
// its later value).
std::optional<StringMap> parse_string_map(std::string_view text);
std::optional<NumberMap> parse_number_map(std::string_view text);
// Compact JSON, keys in ascending byte order; an empty map is "{}".
std::string write_string_map(const StringMap& map);
std::string write_number_map(const NumberMap& map);

// The map file `name` in the data directory; a missing, unreadable or malformed file gives the empty map.
StringMap read_string_map(std::string_view name);
NumberMap read_number_map(std::string_view name);
StringMap read_string_map(const std::filesystem::path& dir, std::string_view name);
NumberMap read_number_map(const std::filesystem::path& dir, std::string_view name);

// The process-wide lock every writer of the lockbox map files holds around its whole read, change
// and write. Never held across a keychain, network or engine wait.
std::mutex& lockbox_file_lock();

// Under the lockbox file lock: reads the map (damaged counts as empty), applies the change, creates the
// folder, and writes the file through a temporary file and a rename. A damaged file is kept aside
// before it is replaced; one that cannot be read is never replaced (the error says so).
std::expected<void, std::error_code> update_string_map(const std::filesystem::path& dir,
                                                       std::string_view name,
                                                       const std::function<void(StringMap&)>& change);
std::expected<void, std::error_code> update_number_map(const std::filesystem::path& dir,
                                                       std::string_view name,
                                                       const std::function<void(NumberMap&)>& change);

// Removes the host from lockbox_walls.json (rewriting the file even when it was not there). A failure
// logs "could not persist lockbox_walls.json: {}".
void forget_lockbox_wall(std::string_view host);
void forget_lockbox_wall(const std::filesystem::path& dir, std::string_view host);

// Empties lockbox_walls.json (written as "{}"), as unpairing does. A failure is logged like a forget.
void clear_lockbox_walls(const std::filesystem::path& dir);

}  // namespace ombrel::config
