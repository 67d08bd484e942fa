/*
 * Moves the settings between memory, JSON text and config.json. One field table, json_record(),
 * serves reading and writing, with two small codecs for the fields stored as arrays. Reading
 * starts from defaults() and overlays the keys found; load() answers a failure with a full set of
 * defaults, while parse() reports it. save() serialises the whole record and hands the file
 * replacement a check built on parse(), so loading and saving agree on what a sound file is.
 */
#include "config/config.hpp"

#include <cstdlib>

#include "config/builtins.hpp"
#include "config/data_dir.hpp"
#include "core/encoding/utf8.hpp"
#include "core/files/files.hpp"
#include "core/json/codec.hpp"
#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "core/json/writer.hpp"
#include "core/log/log.hpp"

namespace ombrel::config {
namespace {

// [x, y]: exactly two integers that fit in signed 32 bits.
struct XyPairCodec {
  // out is assigned after both numbers are read, so a bad pair leaves it untouched: [120, 40]
  // gives x 120 and y 40, while [120] fails.
  static bool read(json::Reader& in, PanelPosition& out) {
    std::pair<std::int32_t, std::int32_t> pair;
    if (!json::Codec<decltype(pair)>::read(in, pair)) return false;
    out = {pair.first, pair.second};
    return true;
  }
  static void write(json::Writer& out, const PanelPosition& value) {
    json::Codec<std::pair<std::int32_t, std::int32_t>>::write(out, {value.x, value.y});
  }
};

// [version, time]: two strings, the second an RFC 3339 date-time with any offset, kept in UTC.
struct VersionTimePairCodec {
  static bool read(json::Reader& in, UpdateSnooze& out) {
    std::pair<std::string, std::string> pair;
    if (!json::Codec<decltype(pair)>::read(in, pair)) return false;
    // Both strings have been read by now; a bad time has to become a reader error here so that
    // parse() can report it.
    const auto until = core::parse_rfc3339(pair.second);
    if (!until)
      return in.fail(fmt::format("invalid RFC 3339 date-time: {}", json::describe_string(pair.second)));
    out = {std::move(pair.first), *until};
    return true;
  }
  static void write(json::Writer& out, const UpdateSnooze& value) {
    out.begin_array();
    out.string(value.version);
    // Written from the UTC value, so a time read with another offset changes its form but not its
    // instant: 12:00+02:00 is 10:00 UTC.
    out.string(core::format_rfc3339(value.until));
    out.end_array();
  }
};

}  // namespace

// Absent keys keep the defaults the read starts from; a null optional means none.
constexpr auto json_record(json::tag<Config>) {
  // The order here is the order of keys in the written file. A field left out of the table would
  // be neither loaded nor saved.
  return json::record(
      "Config", json::defaulted("api_base", &Config::api_base),
      json::defaulted("anon_key", &Config::anon_key), json::defaulted("keep_awake", &Config::keep_awake),
      json::defaulted("pace_per_hour", &Config::pace_per_hour),
      json::defaulted("pace_chosen_here", &Config::pace_chosen_here),
      json::defaulted("max_holds", &Config::max_holds), json::defaulted("device_id", &Config::device_id),
      json::defaulted("account_id", &Config::account_id),
      json::defaulted("lockbox_key_device_id", &Config::lockbox_key_device_id),
      json::defaulted("onboarding_seen", &Config::onboarding_seen),
      json::defaulted<XyPairCodec>("panel_position", &Config::panel_position),
      json::defaulted("google_signin_nudge_seen", &Config::google_signin_nudge_seen),
      json::defaulted<VersionTimePairCodec>("update_snoozed", &Config::update_snoozed));
}

Config defaults() {
  // Fields not set below keep the initialisers of Config, such as 12 for pace_per_hour.
  Config config;
  config.api_base = std::string(kBuiltinApiBase);
  const char* env_key = std::getenv(kAnonKeyVariable);
  config.anon_key = env_key != nullptr ? std::string(env_key) : std::string(kBuiltinAnonKey);
  return config;
}

std::expected<Config, json::Error> parse(std::string_view text) {
  // Starting from the defaults is what fills missing keys: {"pace_per_hour": 20} changes that
  // field and leaves max_holds at 2.
  Config config = defaults();
  json::Reader reader(text);
  if (!json::Codec<Config>::read(reader, config) || !reader.finish()) return std::unexpected(reader.error());
  return config;
}

Config load(const std::filesystem::path& dir) {
  const auto found = core::read_existing(dir / kConfigFile);
  if (found.kind == core::ExistingFile::Kind::Unreadable) {
    // Not silent: the person's settings are there but not in use, and saves will leave the file alone.
    log::warn(log::target::kConfig, "config.json could not be read, using the defaults: {}",
              found.error.message());
    return defaults();
  }
  if (!found.read() || !core::is_valid_utf8(found.bytes)) return defaults();
  auto config = parse(found.bytes);
  if (!config) {
    log::warn(log::target::kConfig, "config unreadable, falling back to defaults: {}", config.error().text());
    return defaults();
  }
  return std::move(*config);
}

Config load() { return load(data_dir()); }

std::string serialise(const Config& config) {
  std::string out;
  json::Writer writer(out, json::Style::Pretty);
  json::Codec<Config>::write(writer, config);
  return out;
}

std::expected<void, std::error_code> save(const Config& config, const std::filesystem::path& dir) {
  // A folder that can't be made shows up as the write's own failure.
  (void)core::create_private_dirs(dir);
  // Applies the two tests load() applies, so a file whose content load() would refuse counts as
  // damaged here.
  const auto sound = [](std::string_view bytes) {
    return core::is_valid_utf8(bytes) && parse(bytes).has_value();
  };
  auto written = core::replace_state_file(dir / kConfigFile, serialise(config), sound, log::target::kConfig);
  if (!written) log::warn(log::target::kConfig, "could not write config: {}", written.error().message());
  return written;
}

std::expected<void, std::error_code> save(const Config& config) { return save(config, data_dir()); }

bool read_xy_pair(json::Reader& reader, PanelPosition& out) { return XyPairCodec::read(reader, out); }

bool read_panel_position(json::Reader& reader, std::optional<PanelPosition>& out) {
  if (reader.peek() == json::Next::Null) {
    out.reset();
    return reader.read_null();
  }
  // The value is made first and filled in place, so after a failed read out holds a default
  // position; callers must go by the result.
  out.emplace();
  return read_xy_pair(reader, *out);
}

bool read_version_time_pair(json::Reader& reader, UpdateSnooze& out) {
  return VersionTimePairCodec::read(reader, out);
}

bool read_update_snoozed(json::Reader& reader, std::optional<UpdateSnooze>& out) {
  if (reader.peek() == json::Next::Null) {
    out.reset();
    return reader.read_null();
  }
  // As with the panel position, a failed read leaves a default value in out, not none.
  out.emplace();
  return read_version_time_pair(reader, *out);
}

}  // namespace ombrel::config
