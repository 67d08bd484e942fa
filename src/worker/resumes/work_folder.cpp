/*
 * Chooses a root for temporary work, makes folders there that only this user can enter, and
 * removes them when their owner goes. WorkFolder::open makes the root private before the folder
 * inside it. A WorkFolder owns its folder: moving from one hands the removal on and leaves an
 * empty path, which stands for nothing to remove.
 */
#include "worker/resumes/work_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "core/crypto/digest.hpp"
#include "core/encoding/hex.hpp"
#include "core/files/files.hpp"
#include "worker/resumes/file_ops.hpp"
#include "worker/resumes/names.hpp"

namespace ombrel::worker {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kPrivateMode = 0700;
constexpr std::size_t kTokenHashDigits = 8;

// lstat does not follow links, so a link to a folder is turned down too. Unset, empty and relative
// values fail on the first test.
bool usable_runtime_dir(const char* value) {
  if (value == nullptr || *value != '/') return false;
  struct stat info {};
  return ::lstat(value, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid();
}

}  // namespace

fs::path private_temp_root(const fs::path& data_dir) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (usable_runtime_dir(runtime)) return fs::path(runtime) / "ombrel";
  return data_dir / "tmp";
}

std::expected<void, std::error_code> make_private_folder(const fs::path& folder) {
  if (auto made = core::create_private_dirs(folder); !made) return made;
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  if (info.st_uid != ::getuid()) return std::unexpected(std::make_error_code(std::errc::permission_denied));
  // The mask includes the setuid, setgid and sticky bits, so 01700 is reset to 0700 just as 0755
  // is.
  if ((info.st_mode & 07777) != kPrivateMode && ::chmod(folder.c_str(), kPrivateMode) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  return {};
}

std::string work_folder_token(std::string_view id) {
  std::string token = upload_folder_name(id);
  // The digits come from the raw id, so two ids that sanitise to the same text still get different
  // endings.
  if (token != id) token += "-" + core::hex_lower(core::sha256(id)).substr(0, kTokenHashDigits);
  return token;
}

std::expected<WorkFolder, std::error_code> WorkFolder::open(const fs::path& root, std::string_view prefix,
                                                            std::string_view id, std::string_view suffix) {
  if (auto made = make_private_folder(root); !made) return std::unexpected(made.error());
  const std::string name = fit_file_name(std::string(prefix) + work_folder_token(id), suffix);
  const fs::path path = root / name;
  if (!located_inside(root, path)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (auto made = make_private_folder(path); !made) return std::unexpected(made.error());
  return WorkFolder(root, path);
}

WorkFolder::WorkFolder(WorkFolder&& other) noexcept
    : root_(std::move(other.root_)), path_(std::exchange(other.path_, {})) {}

WorkFolder& WorkFolder::operator=(WorkFolder&& other) noexcept {
  // Without this test, moving a folder onto itself would delete it.
  if (this != &other) {
    remove();
    root_ = std::move(other.root_);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

WorkFolder::~WorkFolder() { remove(); }

void WorkFolder::remove() {
  if (path_.empty()) return;
  remove_folder_inside(root_, path_);
  // The empty path makes a second call do nothing, such as the destructor after an explicit
  // remove().
  path_.clear();
}

}  // namespace ombrel::worker
