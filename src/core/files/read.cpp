/*
 * Reads whole files into memory and sorts the outcome for writers that are about to replace one.
 * read_existing builds on read_file and separates a file that is absent from one that is there but
 * failed to read, since only the first may be overwritten freely.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/files/descriptor_io.hpp"
#include "core/files/files.hpp"
#include "core/process/unique_fd.hpp"

namespace ombrel::core {
namespace {

// Call it straight after the failing call, before anything else can change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  // Opening a folder read-only succeeds, so it has to be recognised here.
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  std::string bytes;
  // The size is only a hint for the allocation; reading goes on to the real end even if the file
  // grows or reports 0.
  if (st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  const int failed = read_pieces(fd.get(), [&](std::string_view piece) {
    bytes.append(piece);
    return true;
  });
  if (failed != 0) return std::unexpected(std::error_code(failed, std::generic_category()));
  return bytes;
}

ExistingFile read_existing(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (bytes) return ExistingFile{ExistingFile::Kind::Read, std::move(*bytes), {}};
  const auto& error = bytes.error();
  // Nothing there (or a parent that is not a folder, which the write will report itself).
  if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) {
    return ExistingFile{};
  }
  return ExistingFile{ExistingFile::Kind::Unreadable, {}, error};
}

}  // namespace ombrel::core
