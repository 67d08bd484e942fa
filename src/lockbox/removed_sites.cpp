#include "lockbox/removed_sites.hpp"

#include "config/map_file.hpp"
#include "core/log/log.hpp"
#include "core/saturating.hpp"

namespace ombrel::lockbox {

void record_removal(const std::filesystem::path& dir, std::string_view host, std::int64_t removed_at) {
  const auto written =
      config::update_number_map(dir, config::kLockboxRemovedFile, [&](config::NumberMap& map) {
        std::erase_if(map, [&](const auto& entry) {
          return core::widen(removed_at) - core::widen(entry.second) >= kRemovalKeptSeconds;
        });
        map.insert_or_assign(std::string(host), removed_at);
      });
  if (!written) {
    log::warn(log::target::kConfig, "could not persist {}: {}", config::kLockboxRemovedFile,
              written.error().message());
  }
}

bool sealed_before_removal(const std::filesystem::path& dir, std::string_view host, std::int64_t sealed_at) {
  const auto removals = config::read_number_map(dir, config::kLockboxRemovedFile);
  const auto removal = removals.find(host);
  return removal != removals.end() && sealed_at <= removal->second;
}

}  // namespace ombrel::lockbox
