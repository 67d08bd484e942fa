/*
 * Works out which versioned install an executable belongs to, and puts a new version in place by
 * renames. Paths are first split by their text alone, and the public functions then add the checks
 * on disk that each needs. An update calls `add_version_folder` with a completely unpacked folder
 * and passes the name it returns to `switch_current`, so the link is moved only to a finished
 * folder. No lock is taken here; the updater holds its install lock around both steps.
 */
#include "platform/updater/install_layout.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace ombrel::platform {
namespace {

namespace fs = std::filesystem;

struct Placement {
  fs::path root;
  fs::path executable;
  std::string version_folder;
};

// ROOT and EXE for a path ROOT/versions/VERSION/EXE (the nearest "versions" folder above it).
std::optional<Placement> placement_of(const fs::path& executable) {
  // Climbs until the parent is named "versions". For /a/versions/0.1.44/bin/x it passes "bin",
  // stops at "0.1.44", and gives root /a, executable bin/x and folder 0.1.44. At "/" no relative
  // part is left and the search ends.
  for (fs::path version = executable.parent_path(); version.has_relative_path();
       version = version.parent_path()) {
    if (version.parent_path().filename() == "versions") {
      return Placement{version.parent_path().parent_path(), executable.lexically_relative(version),
                       version.filename().string()};
    }
  }
  return std::nullopt;
}

// lstat does not follow links, so a link to a folder is refused. Adding or renaming entries needs
// both write and search permission.
bool ours_and_writable(const fs::path& folder) {
  struct stat info {};
  return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
         ::access(folder.c_str(), W_OK | X_OK) == 0;
}

}  // namespace

Result<InstallLayout> find_install(const fs::path& executable) {
  const auto placement = placement_of(executable.lexically_normal());
  std::error_code error;
  // `current` has to be a link: `switch_current` renames a link over it, which fails on a real
  // folder.
  if (!placement || !fs::is_symlink(placement->root / "current", error)) {
    return failure(
        fmt::format("{} is not in a per-user install; its package manager updates it", executable.string()));
  }
  const InstallLayout layout{placement->root, placement->executable, placement->version_folder};
  if (!ours_and_writable(layout.root) || !ours_and_writable(layout.versions())) {
    return failure(fmt::format("the install folder {} is not writable by this user", layout.root.string()));
  }
  return layout;
}

fs::path restart_path(const fs::path& executable) {
  const auto placement = placement_of(executable.lexically_normal());
  std::error_code error;
  // exists() follows the link, so a `current` whose target is gone gives the unchanged path.
  if (!placement || !fs::exists(placement->root / "current", error)) return executable;
  return placement->root / "current" / placement->executable;
}

Result<std::string> add_version_folder(const InstallLayout& layout, const fs::path& unpacked,
                                       std::string_view version) {
  constexpr int kNamesTried = 100;
  for (int n = 1; n <= kNamesTried; ++n) {
    // Gives 0.1.44, then 0.1.44+2, up to 0.1.44+100.
    std::string name = n == 1 ? std::string(version) : fmt::format("{}+{}", version, n);
    const fs::path folder = layout.versions() / name;
    // mkdir claims a name nothing has; the rename then replaces only that empty folder of ours.
    if (::mkdir(folder.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return failure(fmt::format("could not install the update: {}", std::strerror(errno)));
    }
    // Rename can't cross file systems, so `unpacked` must be on the same one as `versions`.
    if (::rename(unpacked.c_str(), folder.c_str()) != 0) {
      // Saved first, as the clean-up call may overwrite errno.
      const int error = errno;
      ::rmdir(folder.c_str());
      return failure(fmt::format("could not install the update: {}", std::strerror(error)));
    }
    return name;
  }
  return failure(fmt::format("could not install the update: {} folders of version {} are there already",
                             kNamesTried, version));
}

// Without a "+", find gives npos and the whole name is returned. The result is a view into the
// argument and must not outlive its text.
std::string_view folder_version(std::string_view folder) { return folder.substr(0, folder.find('+')); }

Status switch_current(const InstallLayout& layout, std::string_view folder) {
  const fs::path link = layout.root / fmt::format(".current-{}.tmp", ::getpid());
  // Relative to the root, so the link still holds if the whole install is moved.
  const std::string target = (fs::path("versions") / folder).string();
  ::unlink(link.c_str());
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    return failure(fmt::format("could not switch to the new version: {}", std::strerror(errno)));
  }
  if (::rename(link.c_str(), layout.current().c_str()) != 0) {
    const int error = errno;
    ::unlink(link.c_str());
    return failure(fmt::format("could not switch to the new version: {}", std::strerror(error)));
  }
  // Flushes the folder so that the switch survives a power cut. This is best effort: the link has
  // already moved, so a failure here is not reported.
  if (const int root = ::open(layout.root.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC); root >= 0) {
    ::fsync(root);
    ::close(root);
  }
  return {};
}

std::string current_folder(const InstallLayout& layout) {
  std::error_code error;
  // Reads only the link's text, so a name comes back even if that folder no longer exists.
  const fs::path target = fs::read_symlink(layout.current(), error);
  if (error) return {};
  // "versions/0.1.44/" names the folder "versions/0.1.44" names; its filename would read as empty.
  std::string text = target.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text).filename().string();
}

}  // namespace ombrel::platform
