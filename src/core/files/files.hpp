// The worker's state files on disk: reading them, writing them whole, and keeping what a user had.
//
//   read_file(path)                    the whole file as bytes
//   read_existing(path)                what a writer finds at its target: missing, the bytes, or an
//                                      error that says the file is there but could not be read
//   write_file_atomic(target, bytes)   temporary file beside the target (a name no other writer uses),
//                                      flushed, renamed over the target; 0600
//   create_private_dirs(dir)           the folder and every missing parent, each new one 0700
//   make_way(target, found, sound)     before a writer replaces a file it read: refuses when the file
//                                      could not be read, keeps a damaged one aside first
//   replace_state_file(...)            read_existing + make_way + write_file_atomic, for files written
//                                      whole from memory (config.json, notices.json, resumes.json)
//   sweep_temp_files(dir)              start-up removal of temporary files left by writers that died
//
// Readers stay lenient (a damaged or unreadable file reads as empty or as the defaults), so a writer
// must never take that emptiness for the user's data: a file that is there but cannot be read is left
// as it is, and a damaged one is renamed to "<name>.damaged-<UTC time>" before the new one is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace ombrel::core {

// ---- reading ----

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

struct ExistingFile {
  enum class Kind : std::uint8_t { Missing, Read, Unreadable };
  Kind kind = Kind::Missing;
  // The whole file, for Read.
  std::string bytes;
  // Why it could not be read, for Unreadable (permissions, an I/O error, a folder in its place).
  std::error_code error;

  bool missing() const { return kind == Kind::Missing; }
  bool read() const { return kind == Kind::Read; }
};

ExistingFile read_existing(const std::filesystem::path& path);

// ---- writing ----

// "<name>.<process id>.<sequence>.tmp" beside the target; the sequence makes every write's name its own.
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// The steps of a write that tests may replace to interrupt it.
struct WriteSteps {
  // Moves the finished temporary file over the target.
  std::function<std::error_code(const std::filesystem::path& temp, const std::filesystem::path& target)>
      replace;
};

// The parent folder must exist. On failure the target keeps its previous content and the temporary
// file is removed.
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                       std::string_view bytes, const WriteSteps& steps = {});

std::expected<void, std::error_code> create_private_dirs(const std::filesystem::path& dir);

// ---- keeping what is there ----

// The error a writer gives when the file it would replace is there but could not be read; its message
// names the original cause and says the file was left as it is.
std::error_code unreadable_existing(std::error_code cause);
bool is_unreadable_existing(const std::error_code& error);

// Renames a damaged file to "<name>.damaged-<YYYYMMDDTHHMMSSZ>" (with "-2", "-3"… when taken) and logs
// "{name} was damaged; kept it as {aside} and starting a new one" at warn under `log_target`.
std::expected<std::filesystem::path, std::error_code> keep_aside(
    const std::filesystem::path& file, std::string_view log_target,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Whether a writer may replace the target it read as `found`. `sound` says whether the bytes read as
// the file's format. Unreadable: refused with unreadable_existing. Read but not sound: kept aside first
// (a failed rename refuses too). Missing, or sound: go ahead.
std::expected<void, std::error_code> make_way(const std::filesystem::path& target, const ExistingFile& found,
                                              bool sound, std::string_view log_target);

// Replaces a file written whole from memory, keeping what was there as make_way says. `sound` tells
// whether the bytes found are a readable file of this kind.
std::expected<void, std::error_code> replace_state_file(const std::filesystem::path& target,
                                                        std::string_view bytes,
                                                        const std::function<bool(std::string_view)>& sound,
                                                        std::string_view log_target);

// Removes "<name>.<pid>.tmp" and "<name>.<pid>.<sequence>.tmp" files directly in `dir` whose writer is
// no longer running (or is this process, before it writes anything). Gives the number removed.
int sweep_temp_files(const std::filesystem::path& dir);

}  // namespace ombrel::core
