// The settings record of config.json: the person's settings and this computer's pairing identifiers.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/json/error.hpp"
#include "core/time/rfc3339.hpp"

namespace ombrel::json {
class Reader;
class Writer;
}  // namespace ombrel::json

namespace ombrel::config {

inline constexpr std::string_view kConfigFile = "config.json";

// The panel window's last position, in physical pixels.
struct PanelPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PanelPosition&) const = default;
};

// An offered update the person snoozed, and the time (UTC) until which it stays hidden.
struct UpdateSnooze {
  std::string version;
  core::UtcTime until{};
  bool operator==(const UpdateSnooze&) const = default;
};

// The 13 keys, in file order.
struct Config {
  std::string api_base;
  // None means no publishable key at all.
  std::optional<std::string> anon_key;
  bool keep_awake = true;
  std::uint32_t pace_per_hour = 12;
  bool pace_chosen_here = false;
  std::uint64_t max_holds = 2;
  std::optional<std::string> device_id;
  std::optional<std::string> account_id;
  std::optional<std::string> lockbox_key_device_id;
  bool onboarding_seen = false;
  std::optional<PanelPosition> panel_position;
  bool google_signin_nudge_seen = false;
  std::optional<UpdateSnooze> update_snoozed;

  bool operator==(const Config&) const = default;
};

// Every default; the publishable key comes from OMBREL_ANON_KEY (taken exactly, empty included) when
// set, else the built-in key. Reads the environment on every call.
Config defaults();

// Parses config.json's text; missing keys take their defaults. The error names what failed and where.
std::expected<Config, json::Error> parse(std::string_view text);

// The settings to start with from config.json in `dir`: a missing or non-UTF-8 file gives the defaults
// silently; one that is there but cannot be read logs "config.json could not be read, using the defaults:
// {}"; a file that does not parse logs "config unreadable, falling back to defaults: {}". Either way the
// defaults come as a whole. Never fails.
Config load(const std::filesystem::path& dir);
Config load();

// Two-space pretty JSON, keys in table order, no line break at the end.
std::string serialise(const Config& config);

// Writes config.json in `dir` (creating the folder), replacing the file whole; a damaged file is kept
// aside first, and one that cannot be read is never replaced. Failures log "could not write config: {}"
// and leave the in-memory record as it is; the error is returned for a caller that must know.
std::expected<void, std::error_code> save(const Config& config, const std::filesystem::path& dir);
std::expected<void, std::error_code> save(const Config& config);

// Readers of one value: the optional forms take null as none.
bool read_xy_pair(json::Reader& reader, PanelPosition& out);
bool read_panel_position(json::Reader& reader, std::optional<PanelPosition>& out);
bool read_version_time_pair(json::Reader& reader, UpdateSnooze& out);
bool read_update_snoozed(json::Reader& reader, std::optional<UpdateSnooze>& out);

}  // namespace ombrel::config
