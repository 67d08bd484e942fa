#include "worker/resumes/resume_folder.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "core/files/files.hpp"
#include "core/encoding/utf8.hpp"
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

enum class Slot { Free, Same, Taken };

Slot look_at(const fs::path& target, const std::string& sha256) {
  std::error_code ec;
  (void)fs::symlink_status(target, ec);
  if (ec) return Slot::Free;
  return file_sha256_hex(target) == sha256 ? Slot::Same : Slot::Taken;
}

// Copies to a private file beside the target, then links it in: the target appears whole or not at all,
// and a name taken meanwhile is never overwritten.
std::expected<Slot, std::string> place(const fs::path& file, const fs::path& target,
                                       const std::string& sha256) {
  // A short name of its own: the target's name may already be as long as a name can be.
  const fs::path temp = core::temp_path_for(target.parent_path() / ".incoming");
  if (auto copied = copy_new_file(file, temp); !copied) return std::unexpected(io_error_text(copied.error()));
  const int linked = ::link(temp.c_str(), target.c_str());
  const int error = errno;
  ::unlink(temp.c_str());
  if (linked == 0) return Slot::Free;
  if (error == EEXIST) return look_at(target, sha256) == Slot::Same ? Slot::Same : Slot::Taken;
  return std::unexpected(io_error_text(std::error_code(error, std::system_category())));
}

}  // namespace

std::expected<PlacedResume, std::string> copy_into_resumes(const fs::path& data_dir, const fs::path& file) {
  const fs::path folder = data_dir / kResumesFolder;
  if (auto made = core::create_private_dirs(folder); !made)
    return std::unexpected(io_error_text(made.error()));

  const NameParts parts = split_file_name(file.filename().native());
  const bool usable_stem =
      !parts.stem.empty() && core::is_valid_utf8(parts.stem) && parts.stem != "." && parts.stem != "..";
  const std::string stem = usable_stem ? parts.stem : "resume";
  const bool has_extension =
      parts.has_extension && !parts.extension.empty() && core::is_valid_utf8(parts.extension);

  const auto sha256 = file_sha256_hex(file);
  if (!sha256) return std::unexpected(std::string(kUnreadablePick));

  for (int n = 0; n < kMaxCandidates; ++n) {
    const fs::path target = folder / candidate(stem, parts.extension, has_extension, n);
    Slot slot = look_at(target, *sha256);
    if (slot == Slot::Free) {
      auto placed = place(file, target, *sha256);
      if (!placed) return std::unexpected(std::move(placed.error()));
      slot = *placed == Slot::Free ? Slot::Same : *placed;
    }
    if (slot == Slot::Taken) continue;
    std::error_code ec;
    const auto size = fs::file_size(target, ec);
    if (ec) return std::unexpected(io_error_text(ec));
    return PlacedResume{target, *sha256, size};
  }
  return std::unexpected(io_error_text(std::make_error_code(std::errc::file_exists)));
}

std::string place_file_error(std::string_view error) {
  return fmt::format("could not place the file: {}", error);
}

}  // namespace ombrel::worker
