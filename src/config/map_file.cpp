/*
 * Turns JSON objects of texts or of whole numbers into sorted maps and back, and reads or updates
 * them as files. Each public function here binds a shared template to one value kind: the parse
 * and write functions supply how one value is read or written, and the file functions pass those
 * on. An update runs its read, change and write under one lock, while a plain read takes none. The
 * wall functions are updates that log a failure instead of returning it.
 */
#include "config/map_file.hpp"

#include "config/data_dir.hpp"
#include "config/map_file_of.hpp"
#include "core/log/log.hpp"

namespace ombrel::config {
namespace {

void log_persist_failure(std::string_view name, const std::error_code& error) {
  log::warn(log::target::kConfig, "could not persist {}: {}", name, error.message());
}

}  // namespace

// One value of the wrong kind spoils the whole result, so a caller never sees part of a map.
std::optional<StringMap> parse_string_map(std::string_view text) {
  return parse_map<StringMap>(
      text, [](json::Reader& reader, std::string& value) { return reader.read_string(value); });
}

std::optional<NumberMap> parse_number_map(std::string_view text) {
  return parse_map<NumberMap>(
      text, [](json::Reader& reader, std::int64_t& value) { return reader.read_integer(value, "i64"); });
}

std::string write_string_map(const StringMap& map) {
  return write_map(map, [](json::Writer& writer, const std::string& value) { writer.string(value); });
}

std::string write_number_map(const NumberMap& map) {
  return write_map(map, [](json::Writer& writer, std::int64_t value) { writer.integer(value); });
}

// An empty map can mean no file, an unreadable one or a damaged one; the caller cannot tell which.
StringMap read_string_map(const std::filesystem::path& dir, std::string_view name) {
  return read_map<StringMap>(dir / std::filesystem::path(std::string(name)), parse_string_map);
}

NumberMap read_number_map(const std::filesystem::path& dir, std::string_view name) {
  return read_map<NumberMap>(dir / std::filesystem::path(std::string(name)), parse_number_map);
}

StringMap read_string_map(std::string_view name) { return read_string_map(data_dir(), name); }

NumberMap read_number_map(std::string_view name) { return read_number_map(data_dir(), name); }

// Built on the first call and shared by all map files, whatever their folder. It is not recursive,
// so a thread that holds it must not call an update function.
std::mutex& lockbox_file_lock() {
  static std::mutex lock;
  return lock;
}

// The change runs with the lock held and must not start another update. It should work on the map
// it is given, since a map read earlier may be out of date by then.
std::expected<void, std::error_code> update_string_map(const std::filesystem::path& dir,
                                                       std::string_view name,
                                                       const std::function<void(StringMap&)>& change) {
  return update_map<StringMap>(dir, name, change, parse_string_map, write_string_map);
}

std::expected<void, std::error_code> update_number_map(const std::filesystem::path& dir,
                                                       std::string_view name,
                                                       const std::function<void(NumberMap&)>& change) {
  return update_map<NumberMap>(dir, name, change, parse_number_map, write_number_map);
}

void forget_lockbox_wall(const std::filesystem::path& dir, std::string_view host) {
  const auto result = update_number_map(dir, kLockboxWallsFile, [&](NumberMap& walls) {
    // The map's transparent comparison lets find take the string_view as it is, without building a
    // std::string.
    if (const auto it = walls.find(host); it != walls.end()) walls.erase(it);
  });
  if (!result) log_persist_failure(kLockboxWallsFile, result.error());
}

void forget_lockbox_wall(std::string_view host) { forget_lockbox_wall(data_dir(), host); }

void clear_lockbox_walls(const std::filesystem::path& dir) {
  // The file stays in place with an empty object; it is not deleted.
  const auto result = update_number_map(dir, kLockboxWallsFile, [](NumberMap& walls) { walls.clear(); });
  if (!result) log_persist_failure(kLockboxWallsFile, result.error());
}

}  // namespace ombrel::config
