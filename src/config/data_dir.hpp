// Where the worker keeps its files, and the folders it needs at start.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace ombrel::config {

// The data directory: "<home>/Library/Application Support/Ombrel/worker", or "./Ombrel/worker" without a
// home folder. Built afresh on every call; creates nothing and never fails.
std::filesystem::path data_dir();

// The same rule with the two home sources given: HOME (set and not empty wins), then the user database.
std::filesystem::path data_dir_for(const std::optional<std::string>& home_env,
                                   const std::optional<std::string>& user_db_home);

// Start-up creation of the data directory, then "resumes", then "shots". The first failure logs
// "could not create the worker's data directory: {}" and skips the rest. The data directory itself is
// made private (0700) even when it already existed.
void create_data_dirs(const std::filesystem::path& dir);

}  // namespace ombrel::config
