#include "worker/resumes/resume_folder.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/encoding/utf8.hpp"
#include "core/files/files.hpp"
#include "worker/files/files.hpp"
#include "worker/resumes/file_ops.hpp"
#include "worker/resumes/kit.hpp"
#include "worker/resumes/names.hpp"

namespace ombrel::worker {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnreadablePick = "could not read the picked file";
// Far past any real folder; only ends a loop over a folder that keeps filling up.
constexpr int kMaxCandidates = 100'000;
// Each retry means another placing took the chosen name meanwhile; only a folder that keeps changing
// under the placing runs out of them.
constexpr int kMaxPlacings = 100;

std::string candidate(const std::string& stem, const std::string& extension, bool has_extension, int n) {
  const std::string counter = n == 0 ? std::string() : fmt::format(" ({})", n);
  if (has_extension) {
    const std::string suffix = counter + "." + extension;
    std::string fitted = fit_file_name(stem, suffix);
    // An extension too long to keep beside the counter is dropped, not the counter: every numbered
    // name must differ, or the loop would look at one name over and over.
    if (n == 0 || fitted.ends_with(suffix)) return fitted;
  }
  return fit_file_name(stem, counter);
}

std::string error_text(int error) { return io_error_text(std::error_code(error, std::system_category())); }

}  // namespace

StagedResume::StagedResume(fs::path folder, fs::path temp, std::string sha256, std::string file_name,
                           std::optional<Found> written)
    : folder_(std::move(folder)),
      temp_(std::move(temp)),
      sha256_(std::move(sha256)),
      written_(written),
      file_name_(std::move(file_name)) {}

StagedResume::StagedResume(StagedResume&& other) noexcept
    : folder_(std::move(other.folder_)),
      temp_(std::exchange(other.temp_, {})),
      sha256_(std::move(other.sha256_)),
      written_(other.written_),
      file_name_(std::move(other.file_name_)),
      chosen_(std::move(other.chosen_)),
      same_(other.same_) {}

StagedResume::~StagedResume() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

std::expected<StagedResume, std::string> StagedResume::stage(const fs::path& data_dir, const fs::path& file) {
  const fs::path folder = data_dir / kResumesFolder;
  const fs::path incoming = folder / kIncomingFolder;
  if (auto made = core::create_private_dirs(incoming); !made)
    return std::unexpected(io_error_text(made.error()));
  core::sweep_temp_files(incoming);

  const fs::path temp = core::temp_path_for(incoming / "incoming");
  // The hash is of the bytes written, read once.
  const auto sha256 = copy_new_file_hashed(file, temp);
  if (!sha256) {
    if (sha256.error().reading) return std::unexpected(std::string(kUnreadablePick));
    return std::unexpected(io_error_text(sha256.error().error));
  }

  // What the copy is as hashed; a file seen the same later still holds those bytes.
  StagedResume staged(folder, temp, *sha256, file.filename().native(), regular_file_at(temp));
  if (auto chosen = staged.choose_name(); !chosen) return std::unexpected(std::move(chosen.error()));
  return staged;
}

std::optional<StagedResume::Found> StagedResume::regular_file_at(const fs::path& path) {
  struct stat entry {};
  if (::stat(path.c_str(), &entry) != 0 || !S_ISREG(entry.st_mode)) return std::nullopt;
  return Found{entry.st_dev, entry.st_ino, entry.st_size,
               std::int64_t{entry.st_mtim.tv_sec} * 1'000'000'000 + entry.st_mtim.tv_nsec};
}

std::expected<void, std::string> StagedResume::choose_name() {
  const NameParts parts = split_file_name(file_name_);
  const bool usable_stem =
      !parts.stem.empty() && core::is_valid_utf8(parts.stem) && parts.stem != "." && parts.stem != "..";
  const std::string stem = usable_stem ? parts.stem : "resume";
  const bool has_extension =
      parts.has_extension && !parts.extension.empty() && core::is_valid_utf8(parts.extension);

  for (int n = 0; n < kMaxCandidates; ++n) {
    const fs::path target = folder_ / candidate(stem, parts.extension, has_extension, n);
    struct stat entry {};
    if (::lstat(target.c_str(), &entry) != 0) {
      chosen_ = target;
      same_.reset();
      return {};
    }
    // The file as hashed: a link is judged by what it leads to, as a lookup by content would read it.
    const auto before = regular_file_at(target);
    if (!before || file_sha256_hex(target) != sha256_) continue;
    const auto found = regular_file_at(target);
    if (found != before) continue;
    chosen_ = target;
    same_ = *found;
    return {};
  }
  return std::unexpected(error_text(EEXIST));
}

std::expected<std::optional<PlacedResume>, std::string> StagedResume::place() {
  if (same_) {
    if (regular_file_at(chosen_) != same_) return std::nullopt;
    return PlacedResume{chosen_, sha256_, static_cast<std::uintmax_t>(same_->size), modified_time(*same_)};
  }
  if (::link(temp_.c_str(), chosen_.c_str()) != 0) {
    const int error = errno;
    if (error == EEXIST) return std::nullopt;
    return std::unexpected(error_text(error));
  }
  struct stat placed {};
  if (::stat(chosen_.c_str(), &placed) != 0) return std::unexpected(error_text(errno));
  const Found now{placed.st_dev, placed.st_ino, placed.st_size,
                  std::int64_t{placed.st_mtim.tv_sec} * 1'000'000'000 + placed.st_mtim.tv_nsec};
  // Written to since it was hashed: its digest is not known here.
  const bool as_hashed = written_ && *written_ == now;
  return PlacedResume{chosen_, sha256_, static_cast<std::uintmax_t>(placed.st_size),
                      as_hashed ? std::optional(modified_time(now)) : std::nullopt};
}

std::filesystem::file_time_type StagedResume::modified_time(const Found& found) {
  // As std::filesystem::last_write_time reads it, so the digest cache finds the entry.
  return std::chrono::file_clock::from_sys(
      std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(found.modified_ns)));
}

void remember_placed(core::Guarded<ResumeHashes>& digests, const PlacedResume& placed) {
  if (placed.modified)
    remember_resume_digest(digests, placed.path, *placed.modified, placed.size, placed.sha256);
}

namespace {

// Places `staged`, each attempt in a section `in_section` runs (none when it did not run), choosing the
// name again outside it when another placing took it meanwhile.
template <typename InSection>
auto place_staged(StagedResume& staged, InSection&& in_section)
    -> Gated<std::expected<PlacedResume, std::string>> {
  using Placed = std::expected<PlacedResume, std::string>;
  for (int attempt = 0; attempt < kMaxPlacings; ++attempt) {
    auto placing = in_section([&] { return staged.place(); });
    if (!placing.ran()) return {};
    auto& placed = *placing;
    if (!placed) return Gated(Placed(std::unexpected(std::move(placed.error()))));
    if (*placed) return Gated(Placed(std::move(**placed)));
    if (auto chosen = staged.choose_name(); !chosen)
      return Gated(Placed(std::unexpected(std::move(chosen.error()))));
  }
  return Gated(Placed(std::unexpected(error_text(EEXIST))));
}

}  // namespace

std::expected<PlacedResume, std::string> copy_into_resumes(const fs::path& data_dir, const fs::path& file) {
  auto staged = StagedResume::stage(data_dir, file);
  if (!staged) return std::unexpected(std::move(staged.error()));
  using Placing = std::expected<std::optional<PlacedResume>, std::string>;
  return *place_staged(*staged, [](auto&& place) { return Gated<Placing>(place()); });
}

std::expected<PlacedResume, std::string> copy_into_resumes(const fs::path& data_dir, const fs::path& file,
                                                           core::Guarded<ResumeHashes>& digests) {
  auto placed = copy_into_resumes(data_dir, file);
  if (placed) remember_placed(digests, *placed);
  return placed;
}

Gated<std::expected<PlacedResume, std::string>> copy_into_resumes(const PairedWork& work,
                                                                  const fs::path& file) {
  auto staged = StagedResume::stage(work.read([](const WorkerState& s) { return s.data_dir; }), file);
  if (!staged)
    return Gated(std::expected<PlacedResume, std::string>(std::unexpected(std::move(staged.error()))));
  // Placed in the gate's section: an ended pairing's file never enters "resumes".
  // The digest goes into the cache in the same section: no view built after it hashes the file again.
  return place_staged(*staged, [&](auto&& place) {
    return work.apply([&](WorkerState& s) {
      auto placed = place();
      if (placed && *placed) {
        remember_placed(*s.resumes.hash_cache, **placed);
        ++s.resumes.files_placed;
      }
      return placed;
    });
  });
}

std::string place_file_error(std::string_view error) {
  return fmt::format("could not place the file: {}", error);
}

}  // namespace ombrel::worker
