// The one logging facade: levels, targets under "ombrel_worker_lib", a process-wide sink.
//
// Usage:   log::info(log::target::kApi, "pulled {} picks", n);
// Messages are formatted only when the record would be written.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel::log {

// Ordered: a record passes when its level is at or below the maximum level.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level);

// Reads a level name as the whole value, in any letter case; nothing for any other text.
std::optional<Level> parse_level(std::string_view text);

// The environment variable that sets the maximum level.
inline constexpr std::string_view kLevelVariable = "OMBREL_LOG";
// The maximum level a value of that variable gives: a level name in any letter case as the whole
// value; info for no value or any other text.
Level level_from_value(std::optional<std::string_view> value);
// The maximum level the environment sets.
Level level_from_environment();

// The log targets: one per module.
namespace target {
inline constexpr std::string_view kLib = "ombrel_worker_lib";
inline constexpr std::string_view kApi = "ombrel_worker_lib::api";
inline constexpr std::string_view kAwake = "ombrel_worker_lib::awake";
inline constexpr std::string_view kBrowser = "ombrel_worker_lib::browser";
inline constexpr std::string_view kConfig = "ombrel_worker_lib::config";
inline constexpr std::string_view kCrashlog = "ombrel_worker_lib::crashlog";
inline constexpr std::string_view kHoldCache = "ombrel_worker_lib::hold_cache";
inline constexpr std::string_view kKeychain = "ombrel_worker_lib::keychain";
inline constexpr std::string_view kLockbox = "ombrel_worker_lib::lockbox";
inline constexpr std::string_view kPortal = "ombrel_worker_lib::portal";
inline constexpr std::string_view kSidecar = "ombrel_worker_lib::sidecar";
inline constexpr std::string_view kWorker = "ombrel_worker_lib::worker";
inline constexpr std::string_view kTray = "ombrel_worker_lib::tray";
inline constexpr std::string_view kUpdate = "ombrel_worker_lib::update";
inline constexpr std::string_view kOnboarding = "ombrel_worker_lib::onboarding";
inline constexpr std::string_view kPlatform = "ombrel_worker_lib::platform";
// The platform keychain layer's own records (and its sub-targets); the file logger lets them
// through only at warn and above.
inline constexpr std::string_view kKeychainAccess = "ombrel_worker_lib::platform::keychain";
}  // namespace target

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

// Where records go. Implementations are thread-safe.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Record& record) = 0;
  virtual void flush() = 0;
};

// Installs the process-wide sink (replacing any earlier one) and the maximum level.
// Without a sink, records at warn and above go to standard error as plain lines.
void install(std::shared_ptr<Sink> sink);
// The sink installed now, or nothing.
std::shared_ptr<Sink> installed_sink();
void set_max_level(Level level);
Level max_level();

// Whether a record of this level and target would be written.
bool enabled(Level level, std::string_view target);

// Writes one already formatted record.
void write(Level level, std::string_view target, std::string_view message);

void flush();

template <typename... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace ombrel::log
