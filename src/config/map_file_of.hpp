// Map files whose values are of any one kind: the reading, writing and locked update that the text and
// number map files (map_file.hpp) are made of, for a file whose values are records.
//
//   auto map = config::parse_map<Map>(text, [](json::Reader& in, Value& value) { ... });
//   config::update_map<Map>(dir, name, change, parse, write);
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "config/map_file.hpp"
#include "core/files/files.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/log/log.hpp"

namespace ombrel::config {

// One JSON object, each member read by `read_value`; nothing when it is not one (a repeated key keeps its
// later value).
template <typename Map, typename ReadValue>
std::optional<Map> parse_map(std::string_view text, ReadValue read_value) {
  json::Reader reader(text);
  Map map;
  const bool read = reader.read_each_member("a map", [&](std::string key) {
    typename Map::mapped_type value{};
    if (!read_value(reader, value)) return false;
    map.insert_or_assign(std::move(key), std::move(value));
    return true;
  });
  if (!read || !reader.finish()) return std::nullopt;
  return map;
}

// Compact JSON, keys in the map's order; an empty map is "{}".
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

// The file at `path`; a missing, unreadable or damaged file gives the empty map.
template <typename Map, typename Parse>
Map read_map(const std::filesystem::path& path, Parse parse) {
  const auto bytes = core::read_file(path);
  if (!bytes) return {};
  return parse(*bytes).value_or(Map{});
}

// Under the lockbox file lock: reads the map file `name` (damaged counts as empty), applies the change,
// creates the folder, and writes the file through a temporary file and a rename. A damaged file is kept
// aside before it is replaced; one that cannot be read is never replaced (the error says so).
template <typename Map, typename Parse, typename Write>
std::expected<void, std::error_code> update_map(const std::filesystem::path& dir, std::string_view name,
                                                const std::function<void(Map&)>& change, Parse parse,
                                                Write write) {
  const std::scoped_lock lock(lockbox_file_lock());
  const auto path = dir / std::filesystem::path(std::string(name));
  auto map = read_map<Map>(path, parse);
  change(map);
  if (auto made = core::create_private_dirs(dir); !made) return made;
  const auto sound = [&](std::string_view bytes) { return parse(bytes).has_value(); };
  return core::replace_state_file(path, write(map), sound, log::target::kConfig);
}

}  // namespace ombrel::config
