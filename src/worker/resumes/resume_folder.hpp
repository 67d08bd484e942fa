// The one way a file enters DATA/resumes (an added file, a download, a workshop document): under a free
// name derived from its own, or as the identical file already there.
//
// Copying and hashing a file takes as long as the file is big; placing it is one link. So a file is first
// staged (copied into the folder's hidden staging folder and hashed, its name chosen), and only then
// placed, which is all that needs the pairing's gate:
//
//   auto placed = copy_into_resumes(work, file);        // staged outside, placed in the gate's section
//   auto added = copy_into_resumes(data_dir, file);     // both at once, for a file the person picked
//
//   StagedResume::stage(data_dir, file)   the copy, its hash and the chosen name; no section held
//   staged.place()                        in the section: the link, or the identical file found there
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "worker/state/paired_work.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::worker {

// The staging folder inside DATA/resumes: staged copies are "incoming.<pid>.<n>.tmp" there, and those of
// a process that is gone are swept before the next one is staged. Listings of résumé files never see it.
inline constexpr std::string_view kIncomingFolder = ".incoming";

struct PlacedResume {
  std::filesystem::path path;
  // Lower-case hexadecimal SHA-256 of the content.
  std::string sha256;
  std::uintmax_t size = 0;
  // The file's modification time when it was last seen to hold the hashed bytes; none when it changed
  // after it was placed. With the size, the key under which the digest cache may keep `sha256`.
  std::optional<std::filesystem::file_time_type> modified;
};

// Keeps a placed file's digest in the digest cache, so that nothing hashes it again while it is unchanged.
void remember_placed(core::Guarded<ResumeHashes>& digests, const PlacedResume& placed);

// A file's copy waiting in the staging folder to be placed. Dropping it removes the copy.
class StagedResume {
 public:
  // Copies and hashes `file`, then chooses its name: tries "{stem}.{ext}", then "{stem} (1).{ext}",
  // "{stem} (2).{ext}"… (without ".{ext}" when the name has no extension; "resume" when the stem is empty
  // or not UTF-8): a free name, or a file with the same content, is chosen; anything else is passed over.
  // Names stay within 255 bytes. The error is the system's text, or "could not read the picked file".
  static std::expected<StagedResume, std::string> stage(const std::filesystem::path& data_dir,
                                                        const std::filesystem::path& file);

  StagedResume(StagedResume&& other) noexcept;
  StagedResume& operator=(StagedResume&&) = delete;
  StagedResume(const StagedResume&) = delete;
  StagedResume& operator=(const StagedResume&) = delete;
  ~StagedResume();

  const std::string& sha256() const { return sha256_; }

  // Quick, whatever the size: no copying and no hashing. Links the copy in under the chosen name (it
  // appears whole, and a name taken meanwhile is never overwritten), or takes the identical file chosen
  // there if it is still the one that was hashed. Nothing when the folder changed since the name was
  // chosen: choose_name() again, then place().
  std::expected<std::optional<PlacedResume>, std::string> place();
  // Chooses the name again, as stage() did.
  std::expected<void, std::string> choose_name();

 private:
  // What was found at a name when it was chosen, to tell whether it is still there unchanged.
  struct Found {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const Found&) const = default;
  };

  // The regular file at `path` (a link followed) as it is now; none when there is none.
  static std::optional<Found> regular_file_at(const std::filesystem::path& path);
  static std::filesystem::file_time_type modified_time(const Found& found);

  StagedResume(std::filesystem::path folder, std::filesystem::path temp, std::string sha256,
               std::string file_name, std::optional<Found> written);

  std::filesystem::path folder_;
  std::filesystem::path temp_;  // empty once moved from
  std::string sha256_;
  // The staged copy as it was right after it was written and hashed.
  std::optional<Found> written_;
  std::string file_name_;
  std::filesystem::path chosen_;
  // The identical file found at the chosen name; none when the name was free.
  std::optional<Found> same_;
};

// Stages and places at once. For a file the person picked: it needs no gate. With `digests`, the placed
// file's digest goes into that cache.
std::expected<PlacedResume, std::string> copy_into_resumes(const std::filesystem::path& data_dir,
                                                           const std::filesystem::path& file);
std::expected<PlacedResume, std::string> copy_into_resumes(const std::filesystem::path& data_dir,
                                                           const std::filesystem::path& file,
                                                           core::Guarded<ResumeHashes>& digests);

// Stages outside any section, then places in the gate's section (apply) while `work`'s pairing holds:
// the section lasts a link, however big the file, leaves the file's digest in the state's digest cache and
// moves `resumes.files_placed` on. None when the pairing ended first; nothing is placed then and the staged
// copy is gone.
Gated<std::expected<PlacedResume, std::string>> copy_into_resumes(const PairedWork& work,
                                                                  const std::filesystem::path& file);

// "could not place the file: {}".
std::string place_file_error(std::string_view error);

}  // namespace ombrel::worker
