/*
 * Keeps the map of hold ids to picks in one JSON file, with no copy in memory between calls. Each
 * put or remove takes the process-wide lock, loads the file, changes the map and writes it back
 * whole. The public load and save take the same lock, so code that already holds it uses the
 * unlocked helpers.
 */
#include "hold_cache/hold_cache.hpp"

#include "config/data_dir.hpp"
#include "core/encoding/utf8.hpp"
#include "core/files/files.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/log/log.hpp"

namespace ombrel::hold_cache {
namespace {

std::optional<Cache> parse(std::string_view bytes) {
  if (!core::is_valid_utf8(bytes)) return std::nullopt;
  Cache cache;
  json::Reader reader(bytes);
  // If either step fails, nullopt is returned instead of whatever had been read into `cache` by
  // then.
  if (!json::Codec<Cache>::read(reader, cache) || !reader.finish()) return std::nullopt;
  return cache;
}

Cache load_unlocked(const std::filesystem::path& path) {
  const auto bytes = core::read_file(path);
  if (!bytes) return {};
  return parse(*bytes).value_or(Cache{});
}

void save_unlocked(const std::filesystem::path& path, const Cache& cache) {
  const auto folder = path.parent_path();
  // A bare file name has an empty parent path, which stands for the current folder.
  if (auto made = core::create_private_dirs(folder.empty() ? std::filesystem::path(".") : folder); !made) {
    log::warn(log::target::kHoldCache, "could not create {}: {}", folder.string(), made.error().message());
    return;
  }
  std::string bytes;
  json::Writer writer(bytes);
  json::Codec<Cache>::write(writer, cache);
  // A damaged cache is kept aside before it is replaced; one that can't be read is left alone.
  const auto sound = [](std::string_view found) { return parse(found).has_value(); };
  if (auto written = core::replace_state_file(path, bytes, sound, log::target::kHoldCache); !written) {
    log::warn(log::target::kHoldCache, "could not write held-pick cache: {}", written.error().message());
  }
}

std::filesystem::path cache_path(const std::filesystem::path& dir) { return dir / kCacheFile; }

}  // namespace

// The mutex is not recursive: a caller holding it must not call load, save, put or remove, which
// would lock it again.
std::mutex& cache_lock() {
  static std::mutex lock;
  return lock;
}

Cache load(const std::filesystem::path& path) {
  const std::scoped_lock lock(cache_lock());
  return load_unlocked(path);
}

void save(const std::filesystem::path& path, const Cache& cache) {
  const std::scoped_lock lock(cache_lock());
  save_unlocked(path, cache);
}

void put(const std::filesystem::path& dir, std::string_view hold_id, const records::PullPick& pick) {
  const std::scoped_lock lock(cache_lock());
  const auto path = cache_path(dir);
  // Load and save share one lock hold; otherwise two puts could start from the same map and the
  // later write would lose the other's pick.
  auto cache = load_unlocked(path);
  cache.insert_or_assign(std::string(hold_id), records::CachedHold{pick});
  save_unlocked(path, cache);
}

void put(std::string_view hold_id, const records::PullPick& pick) { put(config::data_dir(), hold_id, pick); }

void remove(const std::filesystem::path& dir, std::string_view hold_id) {
  const std::scoped_lock lock(cache_lock());
  const auto path = cache_path(dir);
  auto cache = load_unlocked(path);
  if (cache.erase(std::string(hold_id)) == 0) return;
  save_unlocked(path, cache);
}

void remove(std::string_view hold_id) { remove(config::data_dir(), hold_id); }

}  // namespace ombrel::hold_cache
