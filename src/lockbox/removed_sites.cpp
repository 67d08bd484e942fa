#include "lockbox/removed_sites.hpp"

#include <chrono>

#include "config/map_file.hpp"
#include "core/log/log.hpp"
#include "core/saturating.hpp"

namespace ombrel::lockbox {
namespace {

void warn_unpersisted(std::string_view name, const std::error_code& error) {
  log::warn(log::target::kConfig, "could not persist {}: {}", name, error.message());
}

// Sets the site's removal in the map file `name`, dropping those it has outlived.
void write_removal(const std::filesystem::path& dir, std::string_view name, std::string_view host,
                   std::int64_t removed_at) {
  const auto written = config::update_number_map(dir, name, [&](config::NumberMap& map) {
    std::erase_if(map, [&](const auto& entry) {
      return core::widen(removed_at) - core::widen(entry.second) >= kRemovalKeptSeconds;
    });
    map.insert_or_assign(std::string(host), removed_at);
  });
  if (!written) warn_unpersisted(name, written.error());
}

std::int64_t on_server_clock(std::int64_t local_at, const worker::ClockOffset& offset) {
  const auto server = worker::server_now(core::WallTime(std::chrono::seconds(local_at)), offset);
  return std::chrono::floor<std::chrono::seconds>(server.time_since_epoch()).count();
}

}  // namespace

void record_removal(const std::filesystem::path& dir, std::string_view host, std::int64_t removed_at) {
  write_removal(dir, config::kLockboxRemovedFile, host, removed_at);
  if (!removal_unplaced(dir, host)) return;
  const auto written = config::update_number_map(
      dir, config::kLockboxRemovedLocalFile, [&](config::NumberMap& map) { map.erase(std::string(host)); });
  if (!written) warn_unpersisted(config::kLockboxRemovedLocalFile, written.error());
}

void record_local_removal(const std::filesystem::path& dir, std::string_view host, std::int64_t local_at) {
  write_removal(dir, config::kLockboxRemovedLocalFile, host, local_at);
}

void place_removals(const std::filesystem::path& dir, const worker::ClockOffset& offset) {
  const auto waiting = config::read_number_map(dir, config::kLockboxRemovedLocalFile);
  if (waiting.empty()) return;
  const auto placed =
      config::update_number_map(dir, config::kLockboxRemovedFile, [&](config::NumberMap& map) {
        for (const auto& [host, local_at] : waiting)
          map.insert_or_assign(host, on_server_clock(local_at, offset));
      });
  if (!placed) {
    warn_unpersisted(config::kLockboxRemovedFile, placed.error());
    return;
  }
  // Only what was placed: a removal written meanwhile waits for the next time.
  const auto dropped =
      config::update_number_map(dir, config::kLockboxRemovedLocalFile, [&](config::NumberMap& map) {
        std::erase_if(map, [&](const auto& entry) {
          const auto was = waiting.find(entry.first);
          return was != waiting.end() && was->second == entry.second;
        });
      });
  if (!dropped) warn_unpersisted(config::kLockboxRemovedLocalFile, dropped.error());
}

bool removal_unplaced(const std::filesystem::path& dir, std::string_view host) {
  return config::read_number_map(dir, config::kLockboxRemovedLocalFile).contains(host);
}

bool sealed_before_removal(const std::filesystem::path& dir, std::string_view host, std::int64_t sealed_at) {
  const auto removals = config::read_number_map(dir, config::kLockboxRemovedFile);
  const auto removal = removals.find(host);
  return removal != removals.end() && sealed_at <= removal->second;
}

}  // namespace ombrel::lockbox
