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

std::optional<std::string> home_from_env() {
  const char* value = std::getenv("HOME");
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> home_from_user_db() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 16384;
  std::vector<char> buffer(static_cast<std::size_t>(size));
  passwd entry{};
  passwd* found = nullptr;
  while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    if (buffer.size() > (1u << 20)) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr) return std::nullopt;
  return std::string(found->pw_dir);
}

constexpr mode_t kPrivateDirMode = 0700;

}  // namespace

std::filesystem::path data_dir_for(const std::optional<std::string>& home_env,
                                   const std::optional<std::string>& user_db_home) {
  std::filesystem::path base;
  if (home_env && !home_env->empty()) {
    base = std::filesystem::path(*home_env) / "Library" / "Application Support";
  } else if (user_db_home && !user_db_home->empty()) {
    base = std::filesystem::path(*user_db_home) / "Library" / "Application Support";
  } else {
    base = ".";
  }
  return base / "Ombrel" / "worker";
}

std::filesystem::path data_dir() {
  const auto env = home_from_env();
  if (env && !env->empty()) return data_dir_for(env, std::nullopt);
  return data_dir_for(env, home_from_user_db());
}

void create_data_dirs(const std::filesystem::path& dir) {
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
