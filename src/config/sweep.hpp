// Start-up sweeps of interrupted writes, old snapshot folders and the engine failure log.
#pragma once

#include <chrono>
#include <filesystem>

namespace ombrel::config {

inline constexpr std::chrono::seconds kSnapshotMaxAge{86'400};
inline constexpr std::chrono::seconds kParkedRunMaxAge{604'800};
inline constexpr std::chrono::seconds kFailureLogMaxAge{604'800};

// Removes the temporary files of state-file writes that a process ended in the middle of, folders and
// links in "shots" (except "last-parked") older than one day, those in "shots/last-parked" older than
// seven days, and empties "failures.jsonl" when older than seven days.
// All ages are taken against the one wall-clock reading `now`; older means strictly greater. Failures
// are silent; each sweep that removed something logs one line.
void sweep_data_dir(const std::filesystem::path& dir, std::chrono::system_clock::time_point now);

}  // namespace ombrel::config
