#include "lockbox/removed_sites.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "config/map_file.hpp"
#include "config/map_file_of.hpp"
#include "core/files/files.hpp"
#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "core/saturating.hpp"

namespace ombrel::lockbox {
namespace {

// A removal waiting on this computer's clock. Written as {"at", "boot", "boottime_ns"}. Earlier versions
// wrote a monotonic reading ("monotonic_ns") in place of the boot-time one, or a bare number (Unix seconds);
// both still read, and are placed as they were then.
struct LocalRemoval {
  // Unix seconds on this computer's wall clock.
  std::int64_t at = 0;
  // The boot-time clock at the removal, in nanoseconds, and the boot it counts from.
  std::optional<std::int64_t> boottime_ns;
  std::optional<std::string> boot;
  // The monotonic clock at the removal, from an earlier version.
  std::optional<std::int64_t> monotonic_ns;

  bool operator==(const LocalRemoval&) const = default;
  static constexpr auto json_record() {
    return json::record("LocalRemoval", json::required("at", &LocalRemoval::at),
                        json::optional("boot", &LocalRemoval::boot).omit_when_empty(),
                        json::optional("boottime_ns", &LocalRemoval::boottime_ns).omit_when_empty(),
                        json::optional("monotonic_ns", &LocalRemoval::monotonic_ns).omit_when_empty());
  }
};

using LocalRemovals = std::map<std::string, LocalRemoval, std::less<>>;

// The removal as lockbox_removed_local.json holds it: the record, or the bare number of earlier versions.
struct LocalRemovalCodec {
  static bool read(json::Reader& in, LocalRemoval& out) {
    if (in.peek() == json::Next::Number) return in.read_integer(out.at, "i64");
    return json::Codec<LocalRemoval>::read(in, out);
  }
  static void write(json::Writer& out, const LocalRemoval& value) {
    json::Codec<LocalRemoval>::write(out, value);
  }
};

std::optional<LocalRemovals> parse_local(std::string_view text) {
  return config::parse_map<LocalRemovals>(text, LocalRemovalCodec::read);
}

std::string write_local(const LocalRemovals& map) { return config::write_map(map, LocalRemovalCodec::write); }

// A missing, unreadable or damaged file gives none waiting.
LocalRemovals read_local(const std::filesystem::path& dir) {
  return config::read_map<LocalRemovals>(
      dir / std::filesystem::path(std::string(config::kLockboxRemovedLocalFile)), parse_local);
}

// As the other map files are changed: a damaged file is kept aside, one that can't be read is never
// replaced.
std::expected<void, std::error_code> update_local(const std::filesystem::path& dir,
                                                  const std::function<void(LocalRemovals&)>& change) {
  return config::update_map<LocalRemovals>(dir, config::kLockboxRemovedLocalFile, change, parse_local,
                                           write_local);
}

// The boot this computer's boot-time and monotonic clocks count from; their readings mean nothing in
// another.
std::string current_boot() {
  auto bytes = core::read_file("/proc/sys/kernel/random/boot_id").value_or(std::string());
  while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == ' ')) bytes.pop_back();
  return bytes;
}

void warn_unpersisted(std::string_view name, const std::error_code& error) {
  log::warn(log::target::kConfig, "could not persist {}: {}", name, error.message());
}

bool outlived(std::int64_t removed_at, std::int64_t earlier) {
  return core::widen(removed_at) - core::widen(earlier) >= kRemovalKeptSeconds;
}

std::int64_t unix_seconds(core::WallTime time) {
  return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
}

// When the removal happened on the server's clock, in Unix seconds.
std::int64_t on_server_clock(const LocalRemoval& removal, const worker::ClockOffset& offset,
                             std::string_view boot) {
  if (removal.boot && !boot.empty() && *removal.boot == boot) {
    // The time between the removal and the measurement, whatever the wall clock did and however long
    // the computer slept in between.
    if (removal.boottime_ns) {
      const core::BootTime at{std::chrono::nanoseconds(*removal.boottime_ns)};
      if (const auto server = worker::server_time_at(offset, at)) return unix_seconds(*server);
    } else if (removal.monotonic_ns) {
      const core::MonoTime at{std::chrono::nanoseconds(*removal.monotonic_ns)};
      if (const auto server = worker::server_time_at(offset, at)) return unix_seconds(*server);
    }
  }
  return unix_seconds(worker::server_now(core::WallTime(std::chrono::seconds(removal.at)), offset));
}

}  // namespace

void record_removal(const std::filesystem::path& dir, std::string_view host, std::int64_t removed_at) {
  const auto written =
      config::update_number_map(dir, config::kLockboxRemovedFile, [&](config::NumberMap& map) {
        std::erase_if(map, [&](const auto& entry) { return outlived(removed_at, entry.second); });
        map.insert_or_assign(std::string(host), removed_at);
      });
  if (!written) warn_unpersisted(config::kLockboxRemovedFile, written.error());
  if (!removal_unplaced(dir, host)) return;
  const auto dropped = update_local(dir, [&](LocalRemovals& map) {
    if (const auto it = map.find(host); it != map.end()) map.erase(it);
  });
  if (!dropped) warn_unpersisted(config::kLockboxRemovedLocalFile, dropped.error());
}

void record_local_removal(const std::filesystem::path& dir, std::string_view host, core::WallTime wall,
                          core::BootTime boot_time) {
  const LocalRemoval removal{unix_seconds(wall), boot_time.time_since_epoch().count(), current_boot(),
                             std::nullopt};
  const auto written = update_local(dir, [&](LocalRemovals& map) {
    std::erase_if(map, [&](const auto& entry) { return outlived(removal.at, entry.second.at); });
    map.insert_or_assign(std::string(host), removal);
  });
  if (!written) warn_unpersisted(config::kLockboxRemovedLocalFile, written.error());
}

void place_removals(const portal::PortalEnv& env, const worker::ClockOffset& offset) {
  // Most pulls find nothing waiting, and need not wait for a removal's keychain work to know it.
  if (read_local(env.data_dir).empty()) return;
  // In the removals' own turn: none is written between the reading and the writing here.
  const portal::SaveTurn turn = env.take_save_turn();
  const LocalRemovals waiting = read_local(env.data_dir);
  if (waiting.empty()) return;
  const std::string boot = current_boot();
  const auto placed =
      config::update_number_map(env.data_dir, config::kLockboxRemovedFile, [&](config::NumberMap& map) {
        for (const auto& [host, removal] : waiting) {
          const std::int64_t at = on_server_clock(removal, offset, boot);
          // A removal already on the server's clock for the site may be the later one.
          const auto [it, inserted] = map.try_emplace(host, at);
          if (!inserted) it->second = std::max(it->second, at);
        }
      });
  if (!placed) {
    warn_unpersisted(config::kLockboxRemovedFile, placed.error());
    return;
  }
  const auto dropped = update_local(env.data_dir, [&](LocalRemovals& map) {
    std::erase_if(map, [&](const auto& entry) {
      const auto was = waiting.find(entry.first);
      return was != waiting.end() && was->second == entry.second;
    });
  });
  if (!dropped) warn_unpersisted(config::kLockboxRemovedLocalFile, dropped.error());
}

bool removal_unplaced(const std::filesystem::path& dir, std::string_view host) {
  return read_local(dir).contains(host);
}

bool sealed_before_removal(const std::filesystem::path& dir, std::string_view host, std::int64_t sealed_at) {
  const auto removals = config::read_number_map(dir, config::kLockboxRemovedFile);
  const auto removal = removals.find(host);
  return removal != removals.end() && sealed_at <= removal->second;
}

}  // namespace ombrel::lockbox
