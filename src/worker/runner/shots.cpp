/*
 * Handles a run's snapshots on disk from reading to removal: a finished run's folder is either
 * deleted or moved among the parked ones, where the oldest give way. Each folder named after a
 * pick id comes from config::child_path, and an empty result ends the operation. Reading and
 * copying return their failure, while remove_shots and retain_parked_shots return nothing and log
 * a failure or pass over it.
 */
#include "worker/runner/shots.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include "config/path_guard.hpp"
#include "core/log/log.hpp"

namespace ombrel::worker {
namespace {

// Deletes a sub-folder of last-parked; one already gone (another park pruning at once) is no matter.
void delete_quietly(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// One iterator runs through both loops, oldest folder first: the first loop deletes down to
// kParkedShotsKept, the second goes on from there while the total is too large. With five folders
// the first loop deletes three; if the two left hold 12 MiB, the older goes, and the newest
// follows only if it exceeds 10 MiB by itself.
void prune_last_parked(const std::filesystem::path& folder) {
  auto subfolders = subfolders_with_mtime(folder);
  if (!subfolders) return;
  std::sort(subfolders->begin(), subfolders->end(),
            [](const SubFolder& a, const SubFolder& b) { return a.modified < b.modified; });
  auto oldest = subfolders->begin();
  for (; static_cast<std::size_t>(subfolders->end() - oldest) > kParkedShotsKept; ++oldest) {
    delete_quietly(oldest->path);
  }
  // The size is measured anew before each deletion. The iterator moves on even after a deletion
  // that failed, so the loop still ends.
  for (; oldest != subfolders->end() && dir_size(folder) > kParkedShotsBytes; ++oldest) {
    delete_quietly(oldest->path);
  }
}

}  // namespace

std::optional<std::filesystem::path> run_shots_dir(const std::filesystem::path& data_dir,
                                                   std::string_view pick_id) {
  return config::child_path(data_dir / kShotsFolder, pick_id);
}

std::filesystem::path last_parked_dir(const std::filesystem::path& data_dir) {
  return data_dir / kShotsFolder / kLastParkedFolder;
}

std::optional<std::filesystem::path> parked_shots_dir(const std::filesystem::path& data_dir,
                                                      std::string_view pick_id) {
  return config::child_path(last_parked_dir(data_dir), pick_id);
}

std::expected<std::string, std::string> read_snapshot(const std::filesystem::path& data_dir,
                                                      std::string_view pick_id, std::string_view reported) {
  const auto folder = run_shots_dir(data_dir, pick_id);
  const std::filesystem::path path{std::string(reported)};
  // The path is the engine's word, so this comes before the file is examined or opened.
  if (!folder || !config::is_inside(*folder, path)) {
    return std::unexpected(std::string("the snapshot is not in the pick's snapshot folder"));
  }
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    // A folder can be examined without an error, so it gets the second text.
    return std::unexpected(error ? error.message() : std::string("not a regular file"));
  }
  const auto size = std::filesystem::file_size(path, error);
  if (error) return std::unexpected(error.message());
  // Checked before the buffer is allocated, so an oversized file costs no memory. A file of
  // exactly 33554432 bytes still passes.
  if (size > kSnapshotLimit) {
    return std::unexpected(fmt::format("the snapshot is larger than {} bytes", kSnapshotLimit));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string("it could not be opened"));
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file that shrank after it was measured would otherwise come back with a tail of zero bytes.
  if (in.gcount() != static_cast<std::streamsize>(bytes.size())) {
    return std::unexpected(std::string("it could not be read in full"));
  }
  return bytes;
}

void remove_shots(const std::filesystem::path& data_dir, std::string_view pick_id) {
  const auto folder = run_shots_dir(data_dir, pick_id);
  if (!folder) return;
  std::error_code error;
  std::filesystem::remove_all(*folder, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    log::warn(log::target::kWorker, "could not remove the snapshot directory: {}", error.message());
  }
}

void retain_parked_shots(const std::filesystem::path& data_dir, std::string_view pick_id) {
  const auto run = run_shots_dir(data_dir, pick_id);
  const auto kept = parked_shots_dir(data_dir, pick_id);
  std::error_code error;
  // symlink_status describes a link itself, so a link in place of the run folder counts as no
  // folder and nothing is moved.
  if (!run || !kept || !std::filesystem::is_directory(std::filesystem::symlink_status(*run, error))) return;
  const auto parked = last_parked_dir(data_dir);
  std::filesystem::create_directories(parked, error);
  // The same pick may have been parked before: a rename onto a filled folder fails, and a copy
  // into it would mix the files of two runs.
  delete_quietly(*kept);
  std::filesystem::rename(*run, *kept, error);
  if (error) {
    // A rename cannot cross file systems, a copy can. The source is deleted only once the whole
    // tree has been copied.
    if (copy_dir_tree(*run, *kept)) {
      delete_quietly(*run);
    } else {
      log::warn(log::target::kConfig, "could not retain parked shots for {}; discarding instead", pick_id);
      // The failed copy may have left part of the files here, so both folders go.
      delete_quietly(*kept);
      delete_quietly(*run);
      return;
    }
  }
  // Runs after the move, so the folder just added counts towards both limits.
  prune_last_parked(parked);
}

std::expected<void, std::error_code> copy_dir_tree(const std::filesystem::path& from,
                                                   const std::filesystem::path& to) {
  std::error_code error;
  // Creating the target before listing the source means that empty folders are copied too.
  std::filesystem::create_directories(to, error);
  if (error) return std::unexpected(error);
  std::filesystem::directory_iterator listing(from, error);
  if (error) return std::unexpected(error);
  for (const auto& entry : listing) {
    const auto status = entry.symlink_status(error);
    if (error) return std::unexpected(error);
    const auto target = to / entry.path().filename();
    if (std::filesystem::is_directory(status)) {
      // The first failure passes up unchanged through each level. What was copied before it stays,
      // and the caller has to remove it.
      if (auto copied = copy_dir_tree(entry.path(), target); !copied) return copied;
    } else if (std::filesystem::is_regular_file(status)) {
      std::filesystem::copy_file(entry.path(), target, std::filesystem::copy_options::overwrite_existing,
                                 error);
      if (error) return std::unexpected(error);
    }
  }
  return {};
}

std::optional<std::vector<SubFolder>> subfolders_with_mtime(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator listing(folder, error);
  if (error) return std::nullopt;
  std::vector<SubFolder> found;
  // A listing that breaks off midway still returns the folders found until then.
  for (auto entry = listing; entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    if (error) break;
    std::error_code entry_error;
    if (!std::filesystem::is_directory(entry->symlink_status(entry_error))) continue;
    // last_write_time follows links, but a link is no folder here.
    const auto modified = std::filesystem::last_write_time(entry->path(), entry_error);
    if (entry_error) continue;
    found.push_back({entry->path(), modified});
  }
  return found;
}

std::uintmax_t dir_size(const std::filesystem::path& folder) {
  std::error_code error;
  std::uintmax_t total = 0;
  std::filesystem::recursive_directory_iterator walk(folder, error);
  if (error) return 0;
  // A walk that breaks off returns the sum so far, so pruning may then delete too little but not
  // too much.
  for (auto it = walk; it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    std::error_code entry_error;
    if (!std::filesystem::is_regular_file(it->symlink_status(entry_error))) continue;
    const auto size = it->file_size(entry_error);
    // On failure file_size returns the largest uintmax_t, and adding that would wrap the total
    // round to one less.
    if (!entry_error) total += size;
  }
  return total;
}

}  // namespace ombrel::worker
