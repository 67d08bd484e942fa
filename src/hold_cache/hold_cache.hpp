// The held-pick cache, held_picks.json: the pick behind every open server hold, by hold id, so that a
// hold can still be matched to its pick after a restart.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "records/cached_hold.hpp"
#include "records/pick.hpp"

namespace ombrel::hold_cache {

inline constexpr std::string_view kCacheFile = "held_picks.json";

// Hold id to its cached pick.
using Cache = std::unordered_map<std::string, records::CachedHold>;

// The cache file at `path`; missing, unreadable or damaged (one bad pick spoils all) reads as empty,
// silently. A repeated hold id keeps the later value.
Cache load(const std::filesystem::path& path);

// Writes the whole cache compact, creating the parent folder. A damaged file is kept aside first; one
// that cannot be read is left as it is (core::replace_state_file). Failures are logged, never returned:
// "could not create {}: {}" or "could not write held-pick cache: {}".
void save(const std::filesystem::path& path, const Cache& cache);

// Stores a copy of the pick under the hold id (replacing any entry with that id) in the cache of `dir`.
void put(const std::filesystem::path& dir, std::string_view hold_id, const records::PullPick& pick);
void put(std::string_view hold_id, const records::PullPick& pick);

// Removes the hold id; the file is rewritten only when an entry was removed.
void remove(const std::filesystem::path& dir, std::string_view hold_id);
void remove(std::string_view hold_id);

// Serialises every load, put and remove of the process, so overlapping tasks never lose a change.
std::mutex& cache_lock();

}  // namespace ombrel::hold_cache
