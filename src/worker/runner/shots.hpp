// The page snapshots of a run: DATA/shots/<pick id> while the run's pick is in play, and
// DATA/shots/last-parked/<pick id> for the few most recently parked picks.
//
// A pick id comes from outside: a folder is built from it only when the id can name exactly one child
// folder (config::child_path), so nothing is ever written or removed outside these two folders. The
// engine reports where it put a snapshot; that path is taken only when it lies inside the pick's own
// folder, and a snapshot is read only up to kSnapshotLimit bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace ombrel::worker {

inline constexpr std::string_view kShotsFolder = "shots";
inline constexpr std::string_view kLastParkedFolder = "last-parked";
// A page snapshot is a JPEG of one page; anything larger is not a snapshot.
inline constexpr std::size_t kSnapshotLimit = 32 * 1024 * 1024;
// The parked-snapshot folder keeps this many picks, this many bytes in all.
inline constexpr std::size_t kParkedShotsKept = 2;
inline constexpr std::uintmax_t kParkedShotsBytes = 10 * 1024 * 1024;

// DATA/shots/<pick id>; nothing when the id cannot name one folder.
std::optional<std::filesystem::path> run_shots_dir(const std::filesystem::path& data_dir,
                                                   std::string_view pick_id);
// DATA/shots/last-parked.
std::filesystem::path last_parked_dir(const std::filesystem::path& data_dir);
// DATA/shots/last-parked/<pick id>; nothing when the id cannot name one folder.
std::optional<std::filesystem::path> parked_shots_dir(const std::filesystem::path& data_dir,
                                                      std::string_view pick_id);

// The bytes of the snapshot the engine reported for the pick, read only when the path lies inside the
// pick's shots folder (links resolved) and the file is at most kSnapshotLimit bytes. The failure text
// says why it was not read.
std::expected<std::string, std::string> read_snapshot(const std::filesystem::path& data_dir,
                                                      std::string_view pick_id, std::string_view reported);

// Removes DATA/shots/<pick id> with everything in it. A missing folder is no error; any other failure
// logs "could not remove the snapshot directory: {}".
void remove_shots(const std::filesystem::path& data_dir, std::string_view pick_id);

// Moves the run's snapshot folder to shots/last-parked/<pick id> (copying when a rename cannot), then
// prunes last-parked to its two newest sub-folders and 10 MiB. Nothing without a run folder.
void retain_parked_shots(const std::filesystem::path& data_dir, std::string_view pick_id);

// Creates `to` with its parents and copies folders and regular files below `from` (links are not
// followed, and not copied); the first failure is the result.
std::expected<void, std::error_code> copy_dir_tree(const std::filesystem::path& from,
                                                   const std::filesystem::path& to);

struct SubFolder {
  std::filesystem::path path;
  std::filesystem::file_time_type modified;
};
// The folders directly in `folder` (links not followed) with their modification times; entries whose time
// cannot be read are skipped. Nothing when the folder cannot be listed.
std::optional<std::vector<SubFolder>> subfolders_with_mtime(const std::filesystem::path& folder);

// The bytes of every file below the folder, links not followed; what cannot be read counts 0.
std::uintmax_t dir_size(const std::filesystem::path& folder);

}  // namespace ombrel::worker
