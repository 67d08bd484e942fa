#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "core/files/files.hpp"
#include "core/files/descriptor_io.hpp"
#include "core/process/unique_fd.hpp"

namespace ombrel::core {
namespace {

constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kPrivateDirMode = 0700;
constexpr int kNameTries = 8;

std::error_code last_error() { return {errno, std::generic_category()}; }

// Closes now, reporting a failure (a late write error can surface here).
std::error_code close_reporting(UniqueFd& fd) {
  return ::close(fd.release()) == 0 ? std::error_code{} : last_error();
}

std::error_code rename_over(const std::filesystem::path& temp, const std::filesystem::path& target) {
  return ::rename(temp.c_str(), target.c_str()) == 0 ? std::error_code{} : last_error();
}

// Makes a finished rename durable; a failure here changes nothing for readers and is ignored.
void sync_parent(const std::filesystem::path& target) {
  auto parent = target.parent_path();
  if (parent.empty()) parent = ".";
  UniqueFd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

}  // namespace

std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  // Two writers of one file (two threads, or a thread and a late retry) never share a temporary file.
  static std::atomic<std::uint64_t> sequence{0};
  auto temp = target;
  temp += fmt::format(".{}.{}.tmp", static_cast<long>(::getpid()), ++sequence);
  return temp;
}

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                       std::string_view bytes, const WriteSteps& steps) {
  // O_EXCL and O_NOFOLLOW: whatever already lies at a name (a file left by an older process that had
  // our process id, a link planted there) is never written through; the next name is tried instead.
  std::filesystem::path temp;
  UniqueFd fd;
  for (int tries = 0; tries < kNameTries && !fd; ++tries) {
    temp = temp_path_for(target);
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode));
    if (!fd && errno != EEXIST) return std::unexpected(last_error());
  }
  if (!fd) return std::unexpected(std::make_error_code(std::errc::file_exists));
  auto failed = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    ::unlink(temp.c_str());
    return std::unexpected(ec);
  };
  if (const auto put = write_all(fd.get(), bytes); !put.ok()) {
    return failed(std::error_code(put.error, std::generic_category()));
  }
  if (::fsync(fd.get()) != 0) return failed(last_error());
  if (auto ec = close_reporting(fd)) return failed(ec);
  const auto ec = steps.replace ? steps.replace(temp, target) : rename_over(temp, target);
  if (ec) return failed(ec);
  sync_parent(target);
  return {};
}

std::expected<void, std::error_code> create_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  const auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto made = create_private_dirs(parent); !made) return made;
  }
  if (::mkdir(dir.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) return std::unexpected(last_error());
  if (!std::filesystem::is_directory(dir, ec)) {
    return std::unexpected(ec ? ec : std::make_error_code(std::errc::not_a_directory));
  }
  return {};
}

}  // namespace ombrel::core
