// The per-user install an update goes into:
//
//   ROOT/versions/0.1.43/ombrel-worker     one folder per installed version, as its package unpacked
//   ROOT/versions/0.1.44/ombrel-worker
//   ROOT/versions/0.1.44+2/ombrel-worker   the same version again, where its own name was taken
//   ROOT/current -> versions/0.1.44+2      the version that starts; switched by renaming a new link over it
//
// The program is started through ROOT/current, so a restart after an update starts the new version. An
// update goes into a folder of its own, so the running program's folder is never replaced, whatever its
// name.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace ombrel::platform {

struct InstallLayout {
  // Holds `versions` and `current`.
  std::filesystem::path root;
  // The program's path inside a version folder.
  std::filesystem::path executable;
  // The version folder the running program is in, whatever its name; an update never removes it. Empty
  // when unknown, and then no version folder is removed.
  std::string running_folder;

  std::filesystem::path versions() const { return root / "versions"; }
  std::filesystem::path current() const { return root / "current"; }
};

// The install the executable runs from: ROOT/versions/VERSION/EXE beside a link ROOT/current, in folders
// this user owns and may write, with VERSION as its running folder. Otherwise an error that says why (a
// system package, a build folder).
Result<InstallLayout> find_install(const std::filesystem::path& executable);

// ROOT/current/EXE for an executable at ROOT/versions/VERSION/EXE when ROOT/current exists; otherwise the
// executable unchanged.
std::filesystem::path restart_path(const std::filesystem::path& executable);

// Moves an unpacked folder into ROOT/versions under a name nothing has: VERSION, or VERSION+2, VERSION+3, …
// when that is taken. Replaces no folder. Returns the name.
Result<std::string> add_version_folder(const InstallLayout& layout, const std::filesystem::path& unpacked,
                                       std::string_view version);

// The version a version folder holds: its name less the "+N" of a later install of that version.
std::string_view folder_version(std::string_view folder);

// Points ROOT/current at versions/FOLDER: a new link beside it, renamed over it in one step.
Status switch_current(const InstallLayout& layout, std::string_view folder);

// The version folder ROOT/current points at, with or without a trailing "/"; empty when there is none.
std::string current_folder(const InstallLayout& layout);

}  // namespace ombrel::platform
