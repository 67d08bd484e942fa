#include "platform/updater/linux_updater.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include "core/process/unique_fd.hpp"
#include "platform/updater/manifest.hpp"
#include "platform/updater/version.hpp"

namespace ombrel::platform {
namespace {

namespace fs = std::filesystem;

// A fresh private folder "<prefix>XXXXXX" inside `parent`.
Result<fs::path> make_temp_folder(const fs::path& parent, std::string_view prefix) {
  std::string pattern = (parent / fmt::format("{}XXXXXX", prefix)).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return failure(fmt::format("could not make a folder for the update: {}", std::strerror(errno)));
  }
  return fs::path(pattern);
}

// Removes a folder of ours with everything in it when it goes out of scope, unless released.
class FolderCleanup {
 public:
  explicit FolderCleanup(fs::path folder) : folder_(std::move(folder)) {}
  ~FolderCleanup() {
    if (folder_.empty()) return;
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  FolderCleanup(const FolderCleanup&) = delete;
  FolderCleanup& operator=(const FolderCleanup&) = delete;
  void release() { folder_.clear(); }

 private:
  fs::path folder_;
};

std::uint64_t unpacked_cap(std::uint64_t package_cap) {
  constexpr auto most = std::numeric_limits<std::uint64_t>::max();
  return package_cap > most / kUnpackedPerPackageByte ? most : package_cap * kUnpackedPerPackageByte;
}

bool is_program(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR) != 0;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `current` leads to an install of `version` made before and not yet restarted into: a folder of
// its own under versions/ (no link, not the running one) with a program in it that is not the running
// program's file (a hard link of it is no install), which an install puts there only once the whole package
// is unpacked and on disk. A restart then starts that program.
bool installed_before(const InstallLayout& layout, std::string_view version) {
  const std::string name = current_folder(layout);
  if (layout.running_folder.empty() || name.empty() || name == layout.running_folder ||
      folder_version(name) != version) {
    return false;
  }
  const fs::path folder = layout.versions() / name;
  const fs::path program = folder / layout.executable;
  const fs::path running = layout.versions() / layout.running_folder / layout.executable;
  struct stat own {};
  struct stat through_current {};
  struct stat installed {};
  struct stat runs {};
  return ::lstat(folder.c_str(), &own) == 0 && S_ISDIR(own.st_mode) &&
         ::stat(layout.current().c_str(), &through_current) == 0 && same_file(own, through_current) &&
         is_program(program) && ::lstat(program.c_str(), &installed) == 0 &&
         ::stat(running.c_str(), &runs) == 0 && !same_file(installed, runs);
}

// Takes the install root's lock, held for a whole install (until the file it gives is closed): one install at
// a time, across processes too, so none removes the folders of another that runs, and `current` always
// names a complete folder.
Result<core::UniqueFd> take_install_lock(const fs::path& root, const std::stop_token& stop) {
  const fs::path path = root / ".install.lock";
  core::UniqueFd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return failure(fmt::format("could not lock the install folder: {}", std::strerror(errno)));
  // Another process may hold it, so nothing wakes this wait but time and the stop request.
  std::mutex mutex;
  std::condition_variable_any retry;
  std::unique_lock waiting(mutex);
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return failure(fmt::format("could not lock the install folder: {}", std::strerror(errno)));
    }
    retry.wait_for(waiting, stop, kInstallLockRetry, [] { return false; });
    if (stop.stop_requested()) return failure("the update was stopped while another install of it ran");
  }
  return lock;
}

}  // namespace

Result<minisign::Signature> check_offer_signature(const minisign::PublicKey& key,
                                                  const AvailableUpdate& update) {
  auto signature = minisign::parse_signature(update.signature);
  if (!signature) return signature;
  if (auto signed_by_key = minisign::verify_comment(key, *signature); !signed_by_key) {
    return std::unexpected(signed_by_key.error());
  }
  if (auto names =
          check_trusted_comment(signature->trusted_comment, package_file_name(update.url), update.version);
      !names) {
    return std::unexpected(names.error());
  }
  return signature;
}

Result<std::optional<AvailableUpdate>> LinuxSelfUpdater::check(std::stop_token stop) {
  const auto text = download_text(settings_.endpoint, settings_.manifest_limits, std::move(stop));
  if (!text) return failure(fmt::format("could not fetch the release manifest: {}", text.error()));
  auto offer = read_manifest(*text);
  if (!offer) return std::unexpected(offer.error());
  const auto running = parse_version(settings_.running_version);
  const auto offered = parse_version(offer->version);
  if (running && offered && *offered <= *running) return std::optional<AvailableUpdate>();
  if (auto signature = check_offer_signature(settings_.key, *offer); !signature) {
    return std::unexpected(signature.error());
  }
  return std::optional<AvailableUpdate>(std::move(*offer));
}

Status LinuxSelfUpdater::download_and_install(const AvailableUpdate& update, std::stop_token stop) {
  const auto running = parse_version(settings_.running_version);
  const auto offered = parse_version(update.version);
  if (!offered || (running && *offered <= *running)) {
    return failure(fmt::format("version {} is not newer than {}", update.version, settings_.running_version));
  }
  if (!download_url_allowed(update.url)) return failure("the package address is not an https address");
  const auto signature = check_offer_signature(settings_.key, update);
  if (!signature) return std::unexpected(signature.error());

  const auto locked = take_install_lock(settings_.layout.root, stop);
  if (!locked) return std::unexpected(locked.error());
  // Downloads and half-unpacked versions of an earlier try that ended with the process.
  const fs::path incoming = settings_.layout.root / ".incoming";
  std::error_code ignored;
  fs::remove_all(incoming, ignored);
  if (::mkdir(incoming.c_str(), 0700) != 0 && errno != EEXIST) {
    return failure(fmt::format("could not make a folder for the update: {}", std::strerror(errno)));
  }
  auto work = make_temp_folder(incoming, "update-");
  if (!work) return std::unexpected(work.error());
  const FolderCleanup remove_work(*work);
  return install_from(update, *signature, *work, std::move(stop));
}

Status LinuxSelfUpdater::install_from(const AvailableUpdate& update, const minisign::Signature& signature,
                                      const fs::path& work, std::stop_token stop) {
  const fs::path package = work / "package.tar.gz";
  if (auto fetched = download_file(update.url, settings_.package_limits, package, stop); !fetched) {
    return failure(fmt::format("could not download the update: {}", fetched.error()));
  }
  if (auto verified = minisign::verify_file(settings_.key, signature, package); !verified) return verified;

  const InstallLayout& layout = settings_.layout;
  if (installed_before(layout, update.version)) return {};

  auto unpacked = make_temp_folder(layout.versions(), fmt::format(".unpack-{}-", update.version));
  if (!unpacked) return std::unexpected(unpacked.error());
  FolderCleanup remove_unpacked(*unpacked);
  UnpackOptions unpack = settings_.unpack;
  unpack.max_total_bytes = unpacked_cap(settings_.package_limits.max_bytes);
  if (auto done = unpack_package(package, *unpacked, unpack, std::move(stop)); !done) {
    return failure(fmt::format("could not unpack the update: {}", done.error()));
  }
  if (!is_program(*unpacked / layout.executable)) {
    return failure(fmt::format("the update holds no program at {}", layout.executable.string()));
  }
  const auto installed = add_version_folder(layout, *unpacked, update.version);
  if (!installed) return std::unexpected(installed.error());
  remove_unpacked.release();
  // Its name was free until now, so it is no folder a restart or the running program needs.
  FolderCleanup remove_installed(layout.versions() / *installed);
  if (auto switched = switch_current(layout, *installed); !switched) return switched;
  remove_installed.release();
  remove_old_versions(*installed);
  return {};
}

void LinuxSelfUpdater::remove_old_versions(std::string_view installed) const {
  // The running program's folder may be named unlike its version; without it, nothing is safe to remove.
  const std::string& running = settings_.layout.running_folder;
  if (running.empty()) return;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(settings_.layout.versions(), error)) {
    const std::string name = entry.path().filename().string();
    if (name == installed || name == running) continue;
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
}

SelfUpdaterFactory linux_updater_factory(std::string endpoint, std::string public_key,
                                         std::string running_version) {
  return [endpoint = std::move(endpoint), public_key = std::move(public_key),
          running_version = std::move(running_version)]() -> Result<std::unique_ptr<SelfUpdater>> {
    auto key = minisign::parse_public_key(public_key);
    if (!key) return std::unexpected(key.error());
    std::error_code error;
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (error) return failure("the running program's path can't be read");
    auto layout = find_install(executable);
    if (!layout) return std::unexpected(layout.error());
    LinuxUpdaterSettings settings;
    settings.endpoint = endpoint;
    settings.key = *key;
    settings.layout = *layout;
    settings.running_version = running_version;
    return std::make_unique<LinuxSelfUpdater>(std::move(settings));
  };
}

}  // namespace ombrel::platform
