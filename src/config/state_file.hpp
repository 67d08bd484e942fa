// Reading and writing the worker's state files.
//
// Every file of the data directory is written to a temporary file beside its target, flushed to disk and
// renamed over the target, so a reader sees either the old or the new whole file, never a half-written
// one. Files are private to the user (0600).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace ombrel::config {

// The whole file as bytes.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The temporary file a write of `target` goes through: "<name>.<process id>.tmp" beside it.
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// The steps of a write that tests may replace to interrupt it.
struct WriteSteps {
  // Moves the finished temporary file over the target.
  std::function<std::error_code(const std::filesystem::path& temp, const std::filesystem::path& target)>
      replace;
};

// Writes the bytes to the temporary file, flushes them, and renames it over the target. The parent folder
// must exist. On failure the target keeps its previous content and the temporary file is removed.
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                       std::string_view bytes);
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                       std::string_view bytes, const WriteSteps& steps);

}  // namespace ombrel::config
