/*
 * Picks the worker's data folder and makes it. data_dir() gathers the candidates from the
 * environment and the user database, data_dir_for() chooses among them by their text alone, and
 * create_data_dirs() prepares the chosen folder.
 */
#include "config/data_dir.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/files/files.hpp"
#include "core/log/log.hpp"

namespace ombrel::config {
namespace {

std::optional<std::string> from_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Copied at once, as a later change to the environment may invalidate getenv's pointer. An empty
  // variable stays distinct from an unset one.
  return std::string(value);
}

std::optional<std::string> home_from_user_db() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 16384;
  std::vector<char> buffer(static_cast<std::size_t>(size));
  passwd entry{};
  passwd* found = nullptr;
  while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    // ERANGE means the buffer was too small. From 16,384 bytes it doubles up to 2 MiB, and the
    // search ends if even that fails.
    if (buffer.size() > (1u << 20)) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr) return std::nullopt;
  // pw_dir points into buffer, so the text is copied out before buffer goes.
  return std::string(found->pw_dir);
}

constexpr mode_t kPrivateDirMode = 0700;

}  // namespace

std::filesystem::path data_dir_for(const DataDirSources& sources) {
  const auto usable = [](const std::optional<std::string>& value) { return value && !value->empty(); };
  std::filesystem::path base;
  // A relative XDG_DATA_HOME is invalid and ignored, as the base-directory rules say.
  if (usable(sources.xdg_data_home) && std::filesystem::path(*sources.xdg_data_home).is_absolute()) {
    // Taken without .local/share: /srv/data gives /srv/data/Ombrel/worker, while a home of /home/u
    // gives /home/u/.local/share/Ombrel/worker.
    base = *sources.xdg_data_home;
  } else if (usable(sources.home_env)) {
    base = std::filesystem::path(*sources.home_env) / ".local" / "share";
  } else if (usable(sources.user_db_home)) {
    base = std::filesystem::path(*sources.user_db_home) / ".local" / "share";
  } else {
    base = ".";
  }
  return base / "Ombrel" / "worker";
}

std::filesystem::path data_dir() {
  DataDirSources sources{from_env("XDG_DATA_HOME"), from_env("HOME"), std::nullopt};
  // The user database is asked only when it is needed.
  const bool xdg = sources.xdg_data_home && std::filesystem::path(*sources.xdg_data_home).is_absolute();
  // Uses the same tests as data_dir_for(), so the lookup is skipped just when its answer could not
  // be chosen.
  if (!xdg && !(sources.home_env && !sources.home_env->empty())) sources.user_db_home = home_from_user_db();
  return data_dir_for(sources);
}

void create_data_dirs(const std::filesystem::path& dir) {
  // The parent comes first; the first failure ends the work, leaving later folders unmade.
  for (const auto& folder : {dir, dir / "resumes", dir / "shots"}) {
    if (auto made = core::create_private_dirs(folder); !made) {
      log::warn(log::target::kLib, "could not create the worker's data directory: {}",
                made.error().message());
      return;
    }
  }
  // A folder left by an older run may be open to others; the worker's files are private.
  ::chmod(dir.c_str(), kPrivateDirMode);
}

}  // namespace ombrel::config
