// File work of the résumé code: private copies that never leave a partial file behind, the system's text
// for an I/O error, and one lock per folder for work that replaces a folder's content.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

namespace ombrel::worker {

// "No such file or directory (os error 2)" for a system error, the category's text otherwise.
std::string io_error_text(const std::error_code& error);

// Copies `from` to `to`, which must not exist yet (a link in its place is refused too). The copy is made
// 0600 and flushed; on any failure nothing is left at `to`.
std::expected<void, std::error_code> copy_new_file(const std::filesystem::path& from,
                                                   const std::filesystem::path& to);

// A copy that failed, and on which side: reading `from` or writing `to`.
struct CopyFailure {
  bool reading = false;
  std::error_code error;
};

// copy_new_file, hashing the bytes as they are copied (one pass over the file): the lower-case hexadecimal
// SHA-256 of what was written.
std::expected<std::string, CopyFailure> copy_new_file_hashed(const std::filesystem::path& from,
                                                             const std::filesystem::path& to);

// Writes `bytes` to `to`, which must not exist yet, 0600, flushed; on failure nothing is left at `to`.
std::expected<void, std::error_code> write_new_file(const std::filesystem::path& to, std::string_view bytes);

// Whether the entry itself lies inside `parent`: its folder resolved, the entry not followed (a link is
// judged by where it lies, not where it leads). "." and ".." never are.
bool located_inside(const std::filesystem::path& parent, const std::filesystem::path& entry);

// Removes `folder` with everything in it when it lies inside `parent` (a link is removed, never
// followed). A folder outside, or `parent` itself, is left alone. Failures are ignored.
void remove_folder_inside(const std::filesystem::path& parent, const std::filesystem::path& folder);

// A process-wide lock for one folder, held while its content is replaced or removed; released when the
// value is dropped. Two paths name the same lock when they are the same text.
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& folder);

 private:
  std::shared_ptr<std::mutex> mutex_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace ombrel::worker
