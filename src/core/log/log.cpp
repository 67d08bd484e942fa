/*
 * Routes formatted records to one shared sink and holds the process-wide maximum level. The emit()
 * template asks enabled() first and then calls write(), which itself turns away only Off and does
 * not compare with the maximum. The sink pointer sits behind a mutex while the level is a separate
 * atomic, so changing both is two steps.
 */
#include "core/log/log.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace ombrel::log {
namespace {

// The facade is the one documented piece of process-wide logging state.
struct Facade {
  std::mutex mutex;
  std::shared_ptr<Sink> sink;
  std::atomic<Level> max_level{Level::Info};
};

// Built on first use, so logging from another static's initializer works in any order.
Facade& facade() {
  static Facade instance;
  return instance;
}

// Hands out a counted copy: the sink stays alive through a call even if install() replaces it
// meanwhile, and the lock is not held while the sink runs.
std::shared_ptr<Sink> current_sink() {
  std::scoped_lock lock(facade().mutex);
  return facade().sink;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off:
      return "OFF";
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "OFF";
}

std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, Level>, 6> kNames{{{"off", Level::Off},
                                                                             {"error", Level::Error},
                                                                             {"warn", Level::Warn},
                                                                             {"info", Level::Info},
                                                                             {"debug", Level::Debug},
                                                                             {"trace", Level::Trace}}};
  for (const auto& [name, level] : kNames) {
    // The size test must come first, because std::equal reads as many characters of text as name
    // has. Only text is lowered, so the table stays in lower case: "Warn" matches, "warn " does
    // not.
    if (name.size() == text.size() && std::equal(name.begin(), name.end(), text.begin(), [](char a, char b) {
          return a == std::tolower(static_cast<unsigned char>(b));
        })) {
      return level;
    }
  }
  return std::nullopt;
}

Level level_from_value(std::optional<std::string_view> value) {
  if (!value) return Level::Info;
  return parse_level(*value).value_or(Level::Info);
}

Level level_from_environment() {
  const char* value = std::getenv(std::string(kLevelVariable).c_str());
  if (value == nullptr) return level_from_value(std::nullopt);
  return level_from_value(std::string_view(value));
}

void install(std::shared_ptr<Sink> sink) {
  std::scoped_lock lock(facade().mutex);
  facade().sink = std::move(sink);
}

std::shared_ptr<Sink> installed_sink() { return current_sink(); }

// Relaxed order is enough, as the level publishes no other data.
void set_max_level(Level level) { facade().max_level.store(level, std::memory_order_relaxed); }

Level max_level() { return facade().max_level.load(std::memory_order_relaxed); }

bool enabled(Level level, std::string_view target) {
  // With the maximum at Info (3), a Debug record (4) stops here without taking the lock.
  if (level == Level::Off || level > max_level()) return false;
  const auto sink = current_sink();
  if (!sink) return level <= Level::Warn;
  return sink->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (level == Level::Off) return;
  if (const auto sink = current_sink()) {
    sink->write(Record{level, target, message});
    return;
  }
  // A string_view need not end in a null character, so each length is passed as a precision.
  std::fprintf(stderr, "%.*s %.*s: %.*s\n", static_cast<int>(level_name(level).size()),
               level_name(level).data(), static_cast<int>(target.size()), target.data(),
               static_cast<int>(message.size()), message.data());
}

void flush() {
  if (const auto sink = current_sink()) sink->flush();
}

}  // namespace ombrel::log
