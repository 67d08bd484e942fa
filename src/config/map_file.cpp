#include "config/map_file.hpp"

#include "config/data_dir.hpp"
#include "core/files/files.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/log/log.hpp"

namespace ombrel::config {
namespace {

template <typename Map, typename ReadValue>
std::optional<Map> parse_map(std::string_view text, ReadValue read_value) {
  json::Reader reader(text);
  Map map;
  const bool read = reader.read_each_member("a map", [&](std::string key) {
    typename Map::mapped_type value{};
    if (!read_value(reader, value)) return false;
    // A repeated key: the later member wins.
    map.insert_or_assign(std::move(key), std::move(value));
    return true;
  });
  if (!read || !reader.finish()) return std::nullopt;
  return map;
}

template <typename Map, typename WriteValue>
std::string write_map(const Map& map, WriteValue write_value) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  for (const auto& [key, value] : map) {
    writer.key(key);
    write_value(writer, value);
  }
  writer.end_object();
  return out;
}

template <typename Map, typename Parse>
Map read_map(const std::filesystem::path& path, Parse parse) {
  const auto bytes = core::read_file(path);
  if (!bytes) return {};
  return parse(*bytes).value_or(Map{});
}

template <typename Map, typename Parse, typename Write>
std::expected<void, std::error_code> update_map(const std::filesystem::path& dir, std::string_view name,
                                                const std::function<void(Map&)>& change, Parse parse,
                                                Write write) {
  const std::scoped_lock lock(lockbox_file_lock());
  const auto path = dir / std::filesystem::path(std::string(name));
  // A damaged file counts as empty here; the write keeps it aside, and refuses when it can't be read.
  auto map = read_map<Map>(path, parse);
  change(map);
  if (auto made = core::create_private_dirs(dir); !made) return made;
  const auto sound = [&](std::string_view bytes) { return parse(bytes).has_value(); };
  return core::replace_state_file(path, write(map), sound, log::target::kConfig);
}

void log_persist_failure(std::string_view name, const std::error_code& error) {
  log::warn(log::target::kConfig, "could not persist {}: {}", name, error.message());
}

}  // namespace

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

StringMap read_string_map(const std::filesystem::path& dir, std::string_view name) {
  return read_map<StringMap>(dir / std::filesystem::path(std::string(name)), parse_string_map);
}

NumberMap read_number_map(const std::filesystem::path& dir, std::string_view name) {
  return read_map<NumberMap>(dir / std::filesystem::path(std::string(name)), parse_number_map);
}

StringMap read_string_map(std::string_view name) { return read_string_map(data_dir(), name); }

NumberMap read_number_map(std::string_view name) { return read_number_map(data_dir(), name); }

std::mutex& lockbox_file_lock() {
  static std::mutex lock;
  return lock;
}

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
    if (const auto it = walls.find(host); it != walls.end()) walls.erase(it);
  });
  if (!result) log_persist_failure(kLockboxWallsFile, result.error());
}

void forget_lockbox_wall(std::string_view host) { forget_lockbox_wall(data_dir(), host); }

void clear_lockbox_walls(const std::filesystem::path& dir) {
  const auto result = update_number_map(dir, kLockboxWallsFile, [](NumberMap& walls) { walls.clear(); });
  if (!result) log_persist_failure(kLockboxWallsFile, result.error());
}

}  // namespace ombrel::config
