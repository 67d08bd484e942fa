#include "worker/runner/shots.hpp"

#include <fmt/format.h>

#include <fstream>
#include <system_error>

#include "config/path_guard.hpp"
#include "core/log/log.hpp"

namespace ombrel::worker {

std::optional<std::filesystem::path> run_shots_dir(const std::filesystem::path& data_dir,
                                                   std::string_view pick_id) {
  return config::child_path(data_dir / kShotsFolder, pick_id);
}

std::filesystem::path last_parked_dir(const std::filesystem::path& data_dir) {
  return data_dir / kShotsFolder / kLastParkedFolder;
}

std::optional<std::filesystem::path> parked_shots_dir(const std::filesystem::path& data_dir,
                                                      std::string_view pick_id) {
  return config::child_path(last_parked_dir(data_dir), pick_id);
}

std::expected<std::string, std::string> read_snapshot(const std::filesystem::path& data_dir,
                                                      std::string_view pick_id, std::string_view reported) {
  const auto folder = run_shots_dir(data_dir, pick_id);
  const std::filesystem::path path{std::string(reported)};
  if (!folder || !config::is_inside(*folder, path)) {
    return std::unexpected(std::string("the snapshot is not in the pick's snapshot folder"));
  }
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    return std::unexpected(error ? error.message() : std::string("not a regular file"));
  }
  const auto size = std::filesystem::file_size(path, error);
  if (error) return std::unexpected(error.message());
  if (size > kSnapshotLimit) {
    return std::unexpected(fmt::format("the snapshot is larger than {} bytes", kSnapshotLimit));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string("it could not be opened"));
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.gcount() != static_cast<std::streamsize>(bytes.size())) {
    return std::unexpected(std::string("it could not be read in full"));
  }
  return bytes;
}

void remove_shots(const std::filesystem::path& data_dir, std::string_view pick_id) {
  const auto folder = run_shots_dir(data_dir, pick_id);
  if (!folder) return;
  std::error_code error;
  std::filesystem::remove_all(*folder, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    log::warn(log::target::kWorker, "could not remove the snapshot directory: {}", error.message());
  }
}

}  // namespace ombrel::worker
