/*
 * Lists a folder's regular files, hashes them and matches résumés by content instead of by name.
 * RegularFiles feeds both résumé lookups: find_resume_by_sha256 sorts the paths first, so its
 * choice is repeatable, while resume_on_disk needs only the set of digests and skips the sorting.
 * A folder that can't be opened counts as one without a match, and a file that can't be read is
 * passed over.
 */
#include "worker/files/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "config/data_dir.hpp"
#include "core/crypto/digest.hpp"
#include "core/encoding/hex.hpp"
#include "core/files/descriptor_io.hpp"
#include "core/process/unique_fd.hpp"

namespace ombrel::worker {

RegularFiles::RegularFiles(std::filesystem::directory_iterator listing) : listing_(std::move(listing)) {}

// Moves current_ to the next regular file or sets ended_, which then stays set. With a.pdf, a
// subfolder and b.pdf listed in that order, the first call stops at a.pdf, the second skips the
// subfolder and stops at b.pdf, and the third ends the sequence.
void RegularFiles::advance() {
  if (ended_) return;
  std::error_code ec;
  // The first call looks at the listing's first entry; later calls step past the current one.
  if (!current_.empty()) listing_.increment(ec);
  // An error while stepping ends the sequence as if the folder had no more entries; an error in
  // one entry's status skips that entry alone.
  for (; !ec && listing_ != std::filesystem::directory_iterator(); listing_.increment(ec)) {
    const auto& entry = *listing_;
    std::error_code status_ec;
    // status() follows links: a link to a regular file counts, a broken link does not.
    if (std::filesystem::is_regular_file(entry.status(status_ec)) && !status_ec) {
      current_ = entry.path();
      return;
    }
  }
  ended_ = true;
}

RegularFiles list_files(std::filesystem::directory_iterator listing) {
  // Must be returned as a temporary, built directly in the caller's object: the deleted copy
  // constructor leaves no move either.
  return RegularFiles(std::move(listing));
}

std::string hex_lower(std::span<const unsigned char> bytes) { return core::hex_lower(bytes); }

std::string hex_lower(std::string_view bytes) {
  return hex_lower(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

std::optional<std::string> file_sha256_hex(const std::filesystem::path& path) {
  const core::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  core::Sha256 hasher;
  const int failed = core::read_pieces(file.get(), [&](std::string_view piece) {
    hasher.update(piece);
    return true;
  });
  // A read that fails midway gives nothing, since the digest of a part could pass for that of
  // another file.
  if (failed != 0) return std::nullopt;
  return core::hex_lower(hasher.finish());
}

namespace {

std::vector<std::filesystem::path> sorted_regular_files(std::filesystem::directory_iterator listing) {
  std::vector<std::filesystem::path> paths;
  // Each path is copied, because the next step of the sequence overwrites the one it refers to.
  for (const auto& path : list_files(std::move(listing))) paths.push_back(path);
  // Byte order of the names; a name that is a prefix of another sorts first.
  std::sort(paths.begin(), paths.end(),
            [](const auto& a, const auto& b) { return a.filename().native() < b.filename().native(); });
  return paths;
}

}  // namespace

std::optional<std::filesystem::path> find_resume_by_sha256(const std::filesystem::path& resumes_dir,
                                                           std::string_view sha256_hex,
                                                           std::string_view preferred_name) {
  std::error_code ec;
  std::filesystem::directory_iterator listing(resumes_dir, ec);
  if (ec) return std::nullopt;
  std::optional<std::filesystem::path> first_match;
  for (const auto& path : sorted_regular_files(std::move(listing))) {
    const auto digest = file_sha256_hex(path);
    if (!digest || *digest != sha256_hex) continue;
    // With a.pdf and b.pdf of equal content, the preferred name "b.pdf" returns b.pdf although
    // a.pdf matched first; "c.pdf" or an empty name gives a.pdf.
    if (!preferred_name.empty() && path.filename().native() == preferred_name) return path;
    if (!first_match) first_match = path;
  }
  return first_match;
}

std::optional<std::filesystem::path> find_resume_by_sha256(std::string_view sha256_hex,
                                                           std::string_view preferred_name) {
  return find_resume_by_sha256(config::data_dir() / "resumes", sha256_hex, preferred_name);
}

bool resume_on_disk(const std::filesystem::path& resumes_dir, std::span<const records::ResumeRendition> kit) {
  std::error_code ec;
  std::filesystem::directory_iterator listing(resumes_dir, ec);
  if (ec) return false;
  std::vector<std::string> digests;
  // Each file is hashed once up front, so checking several renditions reads no file again.
  for (const auto& path : list_files(std::move(listing))) {
    if (auto digest = file_sha256_hex(path)) digests.push_back(std::move(*digest));
  }
  return kit_resume_among(kit, [&](const std::string& sha256) {
    return std::find(digests.begin(), digests.end(), sha256) != digests.end();
  });
}

bool kit_resume_among(std::span<const records::ResumeRendition> kit,
                      const std::function<bool(const std::string&)>& on_disk) {
  // In a kit of three with the second chosen, candidates is subspan(1, 1): if that file is missing
  // the answer is false, even when the other two are there. An empty kit also gives false.
  const auto chosen = std::find_if(kit.begin(), kit.end(), [](const auto& r) { return r.chosen; });
  const auto candidates =
      chosen != kit.end() ? kit.subspan(static_cast<std::size_t>(chosen - kit.begin()), 1) : kit;
  return std::any_of(candidates.begin(), candidates.end(),
                     [&](const records::ResumeRendition& rendition) { return on_disk(rendition.sha256); });
}

bool resume_on_disk(std::span<const records::ResumeRendition> kit) {
  return resume_on_disk(config::data_dir() / "resumes", kit);
}

}  // namespace ombrel::worker
