// Engines left running by an earlier worker of the same data directory (one killed before its children
// died, or restarted in place) hold the slot's browser profile and debugging port that the next start
// needs. Every process the sidecar starts carries the owner mark in its environment, and whatever it
// starts in turn inherits it; a mark is enough to know that a process is ours and whether its worker
// still runs. Nothing without the mark is ever touched.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/process/process_table.hpp"

namespace ombrel::sidecar {

inline constexpr std::string_view kOwnerVariable = "OMBREL_ENGINE_OWNER";

// The worker a process was started for: "PID START RUN DATA_DIR".
struct OwnerMark {
  core::ProcessIdentity worker;
  // Random for each run of the program: a worker restarted in place keeps its id and start time.
  std::string run;
  std::string data_dir;

  std::string text() const;
  static std::optional<OwnerMark> parse(std::string_view text);
  bool operator==(const OwnerMark&) const = default;
};

// The mark of this worker for the data directory.
OwnerMark this_worker(const std::filesystem::path& data_dir);

// Whether a process with this mark is a leftover of an earlier worker of the data directory: neither this
// worker's own nor one of a worker that still runs.
bool is_stale(const OwnerMark& mark, const std::filesystem::path& data_dir);

// Kills every leftover of the data directory and waits at most `wait` for them to go; how many there were.
std::size_t stop_stale_engines(const std::filesystem::path& data_dir,
                               std::chrono::milliseconds wait = std::chrono::seconds(2));

}  // namespace ombrel::sidecar
