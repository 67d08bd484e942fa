/*
 * Builds the worker's starting state, switches its pairing, and tells whether a kit résumé is on
 * disk. That last check goes through a digest cache keyed by path text, which hashes a file unless
 * its modification time and size both match the entry. The cache has its own lock, so a const
 * WorkerState is enough to fill it.
 */
#include "worker/state/worker_state.hpp"

#include <unordered_set>

#include "config/data_dir.hpp"
#include "config/resume_kit_file.hpp"
#include "worker/files/files.hpp"
#include "worker/state/give_back_record.hpp"
#include "worker/state/kept_receipts_file.hpp"

namespace ombrel::worker {

std::optional<std::string> cached_resume_digest(core::Guarded<ResumeHashes>& cache,
                                                const std::filesystem::path& file) {
  const auto key = file.string();
  std::error_code ec;
  const auto modified = std::filesystem::last_write_time(file, ec);
  const std::optional<std::filesystem::file_time_type> seen_modified =
      ec ? std::nullopt : std::optional(modified);
  // On success this clears ec, so a failed time lookup does not count as unreadable; it survives
  // as an empty seen_modified.
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) {
    cache.with([&](ResumeHashes& map) { map.erase(key); });
    return std::nullopt;
  }
  const auto known = cache.with([&](const ResumeHashes& map) -> std::optional<std::string> {
    const auto found = map.find(key);
    // An entry without a time never matches, since two unknown times would otherwise compare
    // equal.
    if (found == map.end() || !found->second.modified || found->second.modified != seen_modified ||
        found->second.size != size) {
      return std::nullopt;
    }
    return found->second.sha256;
  });
  if (known) return known;
  auto hashed = file_sha256_hex(file);
  cache.with([&](ResumeHashes& map) {
    if (hashed) {
      // Time and size are those read before hashing: if the file grows from 100 to 120 bytes
      // meanwhile, the entry says 100 and the next look hashes again.
      map[key] = ResumeHash{seen_modified, size, hashed};
    } else {
      map.erase(key);
    }
  });
  return hashed;
}

void remember_resume_digest(core::Guarded<ResumeHashes>& cache, const std::filesystem::path& file,
                            std::filesystem::file_time_type modified, std::uintmax_t size,
                            std::string sha256) {
  cache.with([&](ResumeHashes& map) { map[file.string()] = ResumeHash{modified, size, std::move(sha256)}; });
}

bool resume_on_disk_cached(const WorkerState& state) {
  std::error_code ec;
  // A missing folder sets ec here instead of throwing.
  std::filesystem::directory_iterator listing(state.data_dir / "resumes", ec);
  if (ec) return false;
  std::unordered_set<std::string> digests;
  for (const auto& path : list_files(std::move(listing))) {
    if (auto digest = cached_resume_digest(*state.resumes.hash_cache, path))
      digests.insert(std::move(*digest));
  }
  return kit_resume_among(state.resumes.kit,
                          [&](const std::string& sha256) { return digests.contains(sha256); });
}

void begin_pairing(WorkerState& state, core::SecretText device_token) {
  state.api.move_on(std::move(device_token));
}

void end_pairing(WorkerState& state) { state.api.move_on(std::nullopt); }

WorkerState new_state(config::Config config, api::ApiClient api, const core::Clock& clock,
                      std::filesystem::path data_dir) {
  WorkerState state;
  // Only the address is kept, so the clock must outlive the state.
  state.clock = &clock;
  state.resumes.kit = config::load_resume_kit(data_dir);
  state.notices = load_notices(data_dir);
  // Due at once: their waits belonged to the last run.
  state.jobs.kept_receipts = load_kept_receipts(data_dir);
  state.run.started_at = clock.now();
  state.jobs.next_fill_at = clock.now();
  // Reads api before it is moved from below.
  state.run.stage = api.device_token() ? WorkStage::Idle : WorkStage::Unpaired;
  state.config = std::move(config);
  state.api = std::move(api);
  // Moved after the loads above have used it, but before load_give_back_record, which is handed
  // only the state.
  state.data_dir = std::move(data_dir);
  load_give_back_record(state);
  return state;
}

WorkerState new_state(config::Config config, api::ApiClient api) {
  return new_state(std::move(config), std::move(api), core::real_clock(), config::data_dir());
}

}  // namespace ombrel::worker
