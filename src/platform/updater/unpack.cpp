/*
 * Unpacks a gzip'd tar into an existing folder and refuses entries that could land outside it or
 * exceed the limits. unpack_package reads one header at a time and passes it to Unpacker::entry,
 * which checks the path, then picks a handler by type. The handlers get their parent folder from
 * OpenFolders as a descriptor and create just the last name in it, so no full path is resolved
 * again. Entry and byte counts run across the whole archive. A failure or stop ends the work at
 * once and leaves what was already written in place.
 */
#include "platform/updater/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/files/descriptor_io.hpp"
#include "core/process/unique_fd.hpp"

namespace ombrel::platform {
namespace {

constexpr std::string_view kStopped = "the unpacking was stopped";

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Empty and "." parts vanish, so "./a//b/" gives "a" and "b", and "./" gives nothing. ".." is kept
// for has_dot_dot to find. The views point into the path.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// Compares whole parts, so a name such as "a..b" is accepted.
bool has_dot_dot(const std::vector<std::string_view>& parts) {
  for (const auto part : parts) {
    if (part == "..") return true;
  }
  return false;
}

// The folders of the last entry's parent, from the top, kept open: entries come folder by folder, so the
// next one mostly shares them and opens only what it does not, however deep it lies. Nothing an unpack
// does removes or replaces a folder, so a name that was opened stays that folder.
class OpenFolders {
 public:
  // The root descriptor is borrowed and must stay open as long as this object.
  explicit OpenFolders(int root) : root_(root) {}

  // The folder for the entry's parent, made when missing; never through a link.
  Result<int> parent_of(const std::vector<std::string_view>& parts, std::string_view path) {
    // Needs at least one part, or the subtraction wraps; Unpacker::entry returns early for an
    // empty list.
    const std::size_t depth = parts.size() - 1;
    std::size_t shared = 0;
    while (shared < chain_.size() && shared < depth && chain_[shared].name == parts[shared]) ++shared;
    // Erasing closes the folders being left. After "a/b/x", the entry "a/c/y" shares one folder:
    // "b" is closed, "c" is opened below "a" and its descriptor returned.
    chain_.erase(chain_.begin() + static_cast<std::ptrdiff_t>(shared), chain_.end());
    for (std::size_t i = shared; i < depth; ++i) {
      const int at = chain_.empty() ? root_ : chain_.back().fd.get();
      std::string name(parts[i]);
      int next = ::openat(at, name.c_str(), O_DIRECTORY | O_NOFOLLOW | O_RDONLY | O_CLOEXEC);
      if (next < 0 && errno == ENOENT) {
        // A folder that has appeared since the first open is no error here; the second open
        // decides whether it is a real folder.
        if (::mkdirat(at, name.c_str(), 0755) != 0 && errno != EEXIST) {
          return failure(fmt::format("could not unpack {}: {}", path, std::strerror(errno)));
        }
        next = ::openat(at, name.c_str(), O_DIRECTORY | O_NOFOLLOW | O_RDONLY | O_CLOEXEC);
      }
      if (next < 0) return failure(fmt::format("the package puts {} under a link or a file", path));
      chain_.push_back({std::move(name), core::UniqueFd(next)});
    }
    // The descriptor still belongs to the chain and may be closed by the next call, so callers use
    // it for one entry and don't keep it.
    return chain_.empty() ? root_ : chain_.back().fd.get();
  }

 private:
  struct Folder {
    std::string name;
    core::UniqueFd fd;
  };
  int root_;
  // chain_[i] is the folder the first i + 1 parts of the last entry's path name.
  std::vector<Folder> chain_;
};

class Unpacker {
 public:
  Unpacker(archive* input, int root, const UnpackOptions& options, std::stop_token stop)
      : input_(input), folders_(root), options_(options), stop_(std::move(stop)) {}

  Status entry(archive_entry* entry) {
    const char* raw_path = archive_entry_pathname(entry);
    if (raw_path == nullptr || raw_path[0] == '\0')
      return failure("the package holds an entry without a name");
    // The view points into memory libarchive owns, good for this entry but not past the next
    // header.
    const std::string_view path(raw_path);
    if (path.front() == '/') return failure(fmt::format("the package holds an absolute path: {}", path));
    const auto parts = split_path(path);
    if (has_dot_dot(parts)) return failure(fmt::format("the package holds a path with \"..\": {}", path));
    // Counted before the empty-path return below, so repeated "./" entries use up the limit too.
    // Exactly max_entries entries are accepted.
    if (++entries_ > options_.max_entries) return failure("the package holds too many entries");
    // The last name counts as a level: "a/b/c" is three deep.
    if (parts.size() > options_.max_depth) {
      return failure(fmt::format("the package holds a path more than {} levels deep", options_.max_depth));
    }
    if (parts.empty()) return {};  // the package's own top folder, "./"

    // A hard link shows by its link target, not by a file type of its own, so this has to come
    // before the switch, which could take it for a regular file.
    if (archive_entry_hardlink(entry) != nullptr) {
      return failure(fmt::format("the package holds a hard link: {}", path));
    }
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR:
        return directory(parts, path);
      case AE_IFREG:
        return regular_file(entry, parts, path);
      case AE_IFLNK:
        return symbolic_link(entry, parts, path);
      default:
        return failure(fmt::format("the package holds a device or special file: {}", path));
    }
  }

 private:
  Status directory(const std::vector<std::string_view>& parts, std::string_view path) {
    const auto parent = folders_.parent_of(parts, path);
    if (!parent) return std::unexpected(parent.error());
    const std::string name(parts.back());
    // The archive's own mode for the folder is not used.
    if (::mkdirat(*parent, name.c_str(), 0755) == 0) return {};
    struct stat info {};
    // A folder that already exists is fine, since parent_of may have made it for an earlier entry.
    // Not following links here means a link to a folder doesn't pass as one.
    if (errno == EEXIST && ::fstatat(*parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(info.st_mode)) {
      return {};
    }
    return failure(fmt::format("the package lists {} twice", path));
  }

  Status regular_file(archive_entry* entry, const std::vector<std::string_view>& parts,
                      std::string_view path) {
    // A sparse or well-compressed entry can declare far more than its share of the package.
    if (archive_entry_size_is_set(entry) != 0 &&
        (archive_entry_size(entry) < 0 ||
         static_cast<std::uint64_t>(archive_entry_size(entry)) > options_.max_total_bytes - total_)) {
      return failure(too_large());
    }
    const auto parent = folders_.parent_of(parts, path);
    if (!parent) return std::unexpected(parent.error());
    const std::string name(parts.back());
    // Drops set-id and sticky bits and write access for group and others, and lets the owner read
    // and write: 04777 becomes 0755, 0444 becomes 0644. The process umask may take away more.
    const mode_t mode = (archive_entry_perm(entry) & 0755) | 0600;
    // O_EXCL makes the open fail when the name exists, even as a link, so an entry can't overwrite
    // an earlier one or write through it.
    const core::UniqueFd file(
        ::openat(*parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file) {
      if (errno == EEXIST) return failure(fmt::format("the package lists {} twice", path));
      return failure(fmt::format("could not unpack {}: {}", path, std::strerror(errno)));
    }
    char buffer[1 << 16];
    while (true) {
      // Asked for each block, so a stop doesn't have to wait for the end of a large file.
      if (stop_.stop_requested()) return failure(std::string(kStopped));
      const la_ssize_t n = archive_read_data(input_, buffer, sizeof buffer);
      if (n < 0) return failure(fmt::format("the package is damaged: {}", archive_error_string(input_)));
      if (n == 0) break;
      // The header's size may be absent, so the bytes that really arrive are counted as well,
      // before they are written. libarchive fills the holes of a sparse file with zeros, and those
      // count too.
      if (static_cast<std::uint64_t>(n) > options_.max_total_bytes - total_) return failure(too_large());
      total_ += static_cast<std::uint64_t>(n);
      const auto put = core::write_all_through(
          [this](int fd, const void* data, std::size_t size) { return write(fd, data, size); }, file.get(),
          std::string_view(buffer, static_cast<std::size_t>(n)));
      if (!put.ok()) return failure(fmt::format("could not unpack {}: {}", path, std::strerror(put.error)));
    }
    return {};
  }

  Status symbolic_link(archive_entry* entry, const std::vector<std::string_view>& parts,
                       std::string_view path) {
    const char* raw_target = archive_entry_symlink(entry);
    // A missing target becomes an empty one, which is refused below.
    const std::string_view target = raw_target != nullptr ? raw_target : "";
    // A link may only point down from its own folder: with no "/" in front and no "..", nothing it leads
    // to, through whatever other links, can lie outside the package's folder.
    if (target.empty() || target.front() == '/' || has_dot_dot(split_path(target))) {
      return failure(fmt::format("the package holds a link that points outside: {} -> {}", path, target));
    }
    const auto parent = folders_.parent_of(parts, path);
    if (!parent) return std::unexpected(parent.error());
    const std::string name(parts.back());
    const std::string link_target(target);
    // The target need not exist yet, so a link may come before its file. Later entries can't be
    // placed through the link, because parent_of opens folders without following links.
    if (::symlinkat(link_target.c_str(), *parent, name.c_str()) != 0) {
      if (errno == EEXIST) return failure(fmt::format("the package lists {} twice", path));
      return failure(fmt::format("could not unpack {}: {}", path, std::strerror(errno)));
    }
    return {};
  }

  std::string too_large() const {
    return fmt::format("the package unpacks to more than {} bytes", options_.max_total_bytes);
  }

  // The member hides the system call of the same name, so the "::" is needed; without it the
  // fallback would call itself.
  ssize_t write(int fd, const void* data, std::size_t size) const {
    return options_.write ? options_.write(fd, data, size) : ::write(fd, data, size);
  }

  archive* input_;
  OpenFolders folders_;
  // Held by reference, so the caller's options must outlive the unpacker.
  const UnpackOptions& options_;
  std::stop_token stop_;
  std::size_t entries_ = 0;
  // Never exceeds max_total_bytes, which keeps the "cap minus total" subtractions from wrapping.
  // With a cap of 100 and 90 written, a block of 11 is refused and one of 10 fits.
  std::uint64_t total_ = 0;
};

}  // namespace

Status unpack_package(const std::filesystem::path& archive_path, const std::filesystem::path& destination,
                      const UnpackOptions& options, std::stop_token stop) {
  // The folder must already exist and may not itself be a link. Declared first, it is closed last,
  // after the unpacker that borrows it.
  const core::UniqueFd root(::open(destination.c_str(), O_DIRECTORY | O_NOFOLLOW | O_RDONLY | O_CLOEXEC));
  if (!root) return failure(fmt::format("could not open the unpack folder: {}", std::strerror(errno)));
  const std::unique_ptr<archive, ArchiveFree> input(archive_read_new());
  if (!input) return failure("could not start unpacking");
  // Just gzip and tar are switched on, so libarchive's other formats are not recognized.
  archive_read_support_filter_gzip(input.get());
  archive_read_support_format_tar(input.get());
  if (archive_read_open_filename(input.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
    return failure(fmt::format("the package can't be read: {}", archive_error_string(input.get())));
  }
  Unpacker unpacker(input.get(), root.get(), options, stop);
  while (true) {
    if (stop.stop_requested()) return failure(std::string(kStopped));
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(input.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // A warning still comes with a usable entry, so it goes through the same checks as any other.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
      return failure(fmt::format("the package is damaged: {}", archive_error_string(input.get())));
    }
    if (auto done = unpacker.entry(entry); !done) return done;
  }
  // One call flushes the file system that holds the root, including files already closed. It comes
  // after the last entry and before success is reported, so a caller that then makes this version
  // current does not point at data still in memory.
  if ((options.sync ? options.sync(root.get()) : ::syncfs(root.get())) != 0) {
    return failure(fmt::format("could not write the unpacked files to disk: {}", std::strerror(errno)));
  }
  return {};
}

}  // namespace ombrel::platform
