/*
 * Checks how a log level is read from text and from the environment, and how the maximum level
 * decides which messages reach the sink. Text that is not a whole level name gives no level when
 * parsed, and Info when it comes from the environment. The last test sends messages through the
 * facade and looks at the records captured.
 */
#include "core/log/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/log/capture_sink.hpp"

namespace ombrel::log {
namespace {

TEST(LogLevel, ParsesWholeNamesInAnyCase) {
  struct Case {
    std::string_view text;
    std::optional<Level> level;
  };
  // Letter case is ignored, but the whole text must match: a prefix, a trailing space or a longer
  // word gives nothing.
  const Case cases[] = {{"off", Level::Off},      {"ERROR", Level::Error}, {"Warn", Level::Warn},
                        {"info", Level::Info},    {"dEbUg", Level::Debug}, {"TRACE", Level::Trace},
                        {"", std::nullopt},       {"inf", std::nullopt},   {"info ", std::nullopt},
                        {"warning", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_level(c.text), c.level) << c.text;
}

TEST(LogLevel, TakesTheMaximumFromTheEnvironment) {
  struct Case {
    std::optional<std::string_view> value;
    Level level;
  };
  // A filter list such as ombrel_worker_lib=debug is not picked apart. It is no level name as a
  // whole, so the result is Info.
  const Case cases[] = {{"WARN", Level::Warn},
                        {"Debug", Level::Debug},
                        {"off", Level::Off},
                        {"tRaCe", Level::Trace},
                        {"warning", Level::Info},
                        {"", Level::Info},
                        {"debug,ombrel_worker_lib::api=trace", Level::Info},
                        {"ombrel_worker_lib=debug", Level::Info},
                        {" error", Level::Info},
                        {"\xff\xfe", Level::Info},
                        {std::nullopt, Level::Info}};
  for (const auto& c : cases) EXPECT_EQ(level_from_value(c.value), c.level) << c.value.value_or("(unset)");

  const char* saved = std::getenv(std::string(kLevelVariable).c_str());
  // The text is copied because the pointer from getenv may no longer be valid once setenv changes
  // the variable.
  const std::string previous = saved ? saved : "";
  ::setenv(std::string(kLevelVariable).c_str(), "Error", 1);
  EXPECT_EQ(level_from_environment(), Level::Error);
  ::unsetenv(std::string(kLevelVariable).c_str());
  EXPECT_EQ(level_from_environment(), Level::Info);
  // If the variable was unset at the start, the unsetenv above has already put that state back.
  if (saved) ::setenv(std::string(kLevelVariable).c_str(), previous.c_str(), 1);
}

TEST(LogFacade, FiltersByMaximumLevel) {
  ScopedCapture capture;
  set_max_level(Level::Info);
  info(target::kApi, "pulled {} picks", 3);
  // Debug is more detailed than the Info maximum, so this message leaves no record and the count
  // below stays at one.
  debug(target::kApi, "dropped {}", 1);
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "pulled 3 picks");
  EXPECT_EQ(records[0].target, "ombrel_worker_lib::api");
  EXPECT_EQ(records[0].level, Level::Info);
}

}  // namespace
}  // namespace ombrel::log
