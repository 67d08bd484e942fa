/*
 * Creates files that end up complete or not there at all, removes folders only below a given
 * parent, and hands out one mutex per folder. The copies and write_new_file share make_new_file,
 * which does the creating, flushing and cleanup; copy_watching feeds it the source piece by piece
 * and shows each piece to a watcher, which is how the hash comes out of the same pass. FolderLock
 * stands apart: no function here takes it, so a caller replacing a folder's content must hold it
 * itself.
 */
#include "worker/resumes/file_ops.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

#include "core/crypto/digest.hpp"
#include "core/encoding/hex.hpp"
#include "core/files/descriptor_io.hpp"
#include "core/process/child.hpp"
#include "core/process/unique_fd.hpp"

namespace ombrel::worker {
namespace {

// Call it straight after the call that failed, as a later one may overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

std::expected<void, std::error_code> write_whole(int fd, std::string_view bytes) {
  const auto put = core::write_all(fd, bytes);
  if (!put.ok()) return std::unexpected(std::error_code(put.error, std::system_category()));
  return {};
}

// Opens a new private file for writing; fills it with `fill`; flushes; removes it again on any failure.
template <typename Fill>
std::expected<void, std::error_code> make_new_file(const std::filesystem::path& to, Fill&& fill) {
  // O_EXCL makes an existing file or link an error. That return comes before the unlink below, so
  // a file that was already there is never removed.
  core::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return std::unexpected(last_error());
  auto filled = fill(out.get());
  if (filled && ::fsync(out.get()) != 0) filled = std::unexpected(last_error());
  // close can still report a failed write, so its result counts. release() gives up the descriptor
  // first, or the destructor would close the same number again.
  if (filled && ::close(out.release()) != 0) filled = std::unexpected(last_error());
  if (!filled) ::unlink(to.c_str());
  return filled;
}

// Copies `from` into the new file `to`, showing `watch` each piece as it is read.
template <typename Watch>
std::expected<void, CopyFailure> copy_watching(const std::filesystem::path& from,
                                               const std::filesystem::path& to, Watch&& watch) {
  const core::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::unexpected(CopyFailure{true, last_error()});
  bool reading = false;
  const auto copied = make_new_file(to, [&](int out) -> std::expected<void, std::error_code> {
    // Starts as success, so a source that yields no piece still gives a valid empty copy.
    std::expected<void, std::error_code> put;
    const int failed = core::read_pieces(in.get(), [&](std::string_view piece) {
      watch(piece);
      put = write_whole(out, piece);
      // A failed write stops the reading here and is returned through put, with `reading` still
      // false: the failure then names the target's side.
      return put.has_value();
    });
    if (failed != 0) {
      reading = true;
      return std::unexpected(std::error_code(failed, std::system_category()));
    }
    return put;
  });
  if (!copied) return std::unexpected(CopyFailure{reading, copied.error()});
  return {};
}

}  // namespace

std::string io_error_text(const std::error_code& error) {
  // On POSIX both categories carry errno numbers, so either can be turned into the system's text.
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return core::os_error_text(error.value());
  }
  return error.message();
}

std::expected<void, std::error_code> copy_new_file(const std::filesystem::path& from,
                                                   const std::filesystem::path& to) {
  const auto copied = copy_watching(from, to, [](std::string_view) {});
  if (!copied) return std::unexpected(copied.error().error);
  return {};
}

std::expected<std::string, CopyFailure> copy_new_file_hashed(const std::filesystem::path& from,
                                                             const std::filesystem::path& to) {
  core::Sha256 hasher;
  const auto copied = copy_watching(from, to, [&](std::string_view piece) { hasher.update(piece); });
  // The digest is taken only after the whole copy succeeded; a hash of part of the file never gets
  // out.
  if (!copied) return std::unexpected(copied.error());
  return core::hex_lower(hasher.finish());
}

std::expected<void, std::error_code> write_new_file(const std::filesystem::path& to, std::string_view bytes) {
  return make_new_file(to, [&](int out) { return write_whole(out, bytes); });
}

bool located_inside(const std::filesystem::path& parent, const std::filesystem::path& entry) {
  const auto name = entry.filename();
  // A path ending in a slash has an empty file name and is refused as well.
  if (name.empty() || name == "." || name == "..") return false;
  std::error_code ec;
  const auto resolved_parent = std::filesystem::weakly_canonical(std::filesystem::absolute(parent, ec), ec);
  if (ec) return false;
  // The entry's own place, without following the entry itself: a link is judged where it lies.
  const auto place =
      std::filesystem::weakly_canonical(std::filesystem::absolute(entry.parent_path(), ec), ec);
  if (ec) return false;
  const auto located = (place / name).lexically_normal();
  const auto relative = located.lexically_relative(resolved_parent.lexically_normal());
  // With parent /d/r, the entry /d/r/a gives "a" and passes, /d/x gives "../x" and fails, and /d/r
  // itself gives "." and fails.
  return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

void remove_folder_inside(const std::filesystem::path& parent, const std::filesystem::path& folder) {
  if (!located_inside(parent, folder)) return;
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

FolderLock::FolderLock(const std::filesystem::path& folder) {
  static std::mutex registry_mutex;
  static std::unordered_map<std::string, std::weak_ptr<std::mutex>> registry;
  {
    const std::scoped_lock registry_lock(registry_mutex);
    // The registry holds weak pointers, so a mutex lives only as long as some FolderLock uses it.
    // Normalizing is textual: "r/./a" and "r/a" share a lock, a relative and an absolute path to
    // the same folder don't.
    auto& slot = registry[folder.lexically_normal().native()];
    mutex_ = slot.lock();
    if (!mutex_) {
      mutex_ = std::make_shared<std::mutex>();
      slot = mutex_;
    }
    // Forget folders nobody holds, so the registry stays as small as the folders in use.
    std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
  }
  // Waits only after the registry mutex is released, so a busy folder doesn't hold up locks on
  // others. The mutex isn't recursive: a thread must not lock a folder it already holds.
  lock_ = std::unique_lock<std::mutex>(*mutex_);
}

}  // namespace ombrel::worker
