// Where the worker keeps its files, and the folders it needs at start.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace ombrel::config {

// The data directory: "Ombrel/worker" in the user's data folder, which is $XDG_DATA_HOME when that is an
// absolute path, else "<home>/.local/share"; without either, "./Ombrel/worker". Built afresh on every
// call; creates nothing and never fails.
std::filesystem::path data_dir();

// Where the rule looks, in order: XDG_DATA_HOME (used only when absolute), HOME (set and not empty), the
// user database's home folder (not empty).
struct DataDirSources {
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> home_env;
  std::optional<std::string> user_db_home;
};
std::filesystem::path data_dir_for(const DataDirSources& sources);

// Start-up creation of the data directory, then "resumes", then "shots". The first failure logs
// "could not create the worker's data directory: {}" and skips the rest. The data directory itself is
// made private (0700) even when it already existed.
void create_data_dirs(const std::filesystem::path& dir);

}  // namespace ombrel::config
