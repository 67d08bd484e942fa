#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/identity.hpp"
#include "core/log/log.hpp"
#include "crashlog/crashlog.hpp"

namespace {

// Provisional until the local store owns the data directory.
std::filesystem::path provisional_data_dir() {
  std::string home;
  if (const char* value = std::getenv("HOME"); value != nullptr) home = value;
  if (home.empty()) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
      home = found->pw_dir;
    }
  }
  const std::filesystem::path base = home.empty()
                                         ? std::filesystem::path(".")
                                         : std::filesystem::path(home) / "Library" / "Application Support";
  return base / "Ombrel" / "worker";
}

void install_file_logger(ombrel::log::Level level, const std::filesystem::path& logs_dir) {
  namespace crashlog = ombrel::crashlog;
  crashlog::FileLogger::Options options;
  options.max_level = level;
  options.logs_dir = logs_dir;
  options.zone = crashlog::local_zone();
  if (auto opened = crashlog::open_log_file(logs_dir)) {
    options.file = std::move(*opened);
  } else {
    std::fprintf(stderr, "crashlog: could not open worker.log, file logging is off: %s\n",
                 opened.error().message().c_str());
  }
  ombrel::log::install(std::make_shared<crashlog::FileLogger>(std::move(options)));
  ombrel::log::set_max_level(level);
}

}  // namespace

int main(int /*argc*/, char** /*argv*/) {
  namespace log = ombrel::log;
  install_file_logger(log::level_from_environment(), provisional_data_dir() / "logs");
  log::info(log::target::kLib, "{} {} starting", ombrel::identity::kProductName, ombrel::identity::kVersion);
  log::flush();
  return 0;
}
