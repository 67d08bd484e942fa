/*
 * Reads whole files, checks bytes for UTF-8 and replaces files in one step. A write goes to a
 * fresh temporary file, is flushed and closed, and only then renamed over the target, after which
 * the folder is flushed too. Until the rename, any failure removes the temporary file and leaves
 * the target alone. System errors travel as error codes taken from errno.
 */
#include "config/state_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace ombrel::config {
namespace {

constexpr mode_t kPrivateFileMode = 0600;

// Call it right after the failed system call, before another call can overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  // A negative descriptor from a failed open is accepted; the caller tests get(), and the
  // destructor skips it.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting a failure (a late write error can surface here).
  std::error_code close() {
    const int fd = fd_;
    // Cleared before closing, even if that fails, so the destructor cannot close a number the
    // system may have handed out again.
    fd_ = -1;
    return ::close(fd) == 0 ? std::error_code{} : last_error();
  }

 private:
  int fd_;
};

// One write call may take only part of the bytes, so the loop drops what was taken and goes on
// with the rest. A call interrupted by a signal is repeated.
std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::error_code rename_over(const std::filesystem::path& temp, const std::filesystem::path& target) {
  return ::rename(temp.c_str(), target.c_str()) == 0 ? std::error_code{} : last_error();
}

// Makes a finished rename durable; a failure here changes nothing for readers and is ignored.
void sync_parent(const std::filesystem::path& target) {
  auto parent = target.parent_path();
  if (parent.empty()) parent = ".";
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  // Opening a folder for reading succeeds, so it has to be turned down here.
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  std::string bytes;
  // The size is only a hint for the buffer. The loop reads until the end, so a file that grows or
  // reports size zero is still read in full.
  if (st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t cp = 0;
    // The lead byte gives the length and the first bits, and each following byte adds six. For E2
    // 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
    if ((c & 0xE0) == 0xC0) {
      length = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Stops a sequence cut off at the end before the loop below reads past the bytes.
    if (i + length > n) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((length == 2 && cp < 0x80) || (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      return false;
    }
    i += length;
  }
  return true;
}

std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  auto temp = target;
  // The process id keeps two processes apart, but not two threads: writes of one target within a
  // process must not overlap.
  temp += fmt::format(".{}.tmp", static_cast<long>(::getpid()));
  return temp;
}

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                       std::string_view bytes) {
  return write_file_atomic(target, bytes, WriteSteps{});
}

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                       std::string_view bytes, const WriteSteps& steps) {
  const auto temp = temp_path_for(target);
  // A temporary file left by an interrupted write of this process is replaced, never written through.
  ::unlink(temp.c_str());
  // The file must be new and must not be a link. Its mode becomes the target's after the rename,
  // whatever the old file had.
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode));
  if (fd.get() < 0) return std::unexpected(last_error());
  // The error is passed in by value, so it is captured before unlink can change errno.
  auto failed = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    ::unlink(temp.c_str());
    return std::unexpected(ec);
  };
  if (auto ec = write_all(fd.get(), bytes)) return failed(ec);
  // The data must reach the disk before the rename; otherwise a crash could leave the target's
  // name on an incomplete file.
  if (::fsync(fd.get()) != 0) return failed(last_error());
  if (auto ec = fd.close()) return failed(ec);
  const auto ec = steps.replace ? steps.replace(temp, target) : rename_over(temp, target);
  if (ec) return failed(ec);
  sync_parent(target);
  return {};
}

}  // namespace ombrel::config
