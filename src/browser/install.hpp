// The first-run install of the engine's own Chromium build, with its progress shown in the set-up card.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/process/unique_fd.hpp"
#include "sidecar/host.hpp"

namespace ombrel::browser {

enum class InstallErrorKind : std::uint8_t { Network, DiskFull, Other };

// "E_SETUP_OFFLINE", "E_SETUP_DISK_FULL" or "E_SETUP_FAILED".
std::string_view error_code(InstallErrorKind kind);
// The sentence of the failure card.
std::string_view failure_body(InstallErrorKind kind);
// The failure card for the kind.
sidecar::SetupCard failure_card(InstallErrorKind kind);

// Sorts the installer's combined output into a kind of failure.
InstallErrorKind classify_install_error(std::string_view output);

// How much of each of the installer's streams is kept to sort a failure: the last part, where the failure
// is told, so an installer that writes without end cannot grow the worker.
inline constexpr std::size_t kInstallerOutputKept = std::size_t{1} << 20;

// Reads the installer's standard error to its end and gives its last kInstallerOutputKept bytes; invalid
// UTF-8 is replaced.
std::string read_installer_stderr(core::UniqueFd stream);

// Runs the installer with the bundled interpreter, relays its progress, and ends by removing the set-up
// card (success) or by putting the failure card in its place. Never fails to its caller. A run asked while
// another runs is refused (logged), so two installers never write the same folder.
void install_chromium(sidecar::EngineHost& host);

}  // namespace ombrel::browser
