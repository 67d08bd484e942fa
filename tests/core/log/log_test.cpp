#include "core/log/log.hpp"

#include <gtest/gtest.h>

#include "core/log/capture_sink.hpp"

namespace ombrel::log {
namespace {

TEST(LogLevel, ParsesWholeNamesInAnyCase) {
  struct Case {
    std::string_view text;
    std::optional<Level> level;
  };
  const Case cases[] = {{"off", Level::Off},      {"ERROR", Level::Error}, {"Warn", Level::Warn},
                        {"info", Level::Info},    {"dEbUg", Level::Debug}, {"TRACE", Level::Trace},
                        {"", std::nullopt},       {"inf", std::nullopt},   {"info ", std::nullopt},
                        {"warning", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_level(c.text), c.level) << c.text;
}

TEST(LogFacade, FiltersByMaximumLevel) {
  ScopedCapture capture;
  set_max_level(Level::Info);
  info(target::kApi, "pulled {} picks", 3);
  debug(target::kApi, "dropped {}", 1);
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "pulled 3 picks");
  EXPECT_EQ(records[0].target, "ombrel_worker_lib::api");
  EXPECT_EQ(records[0].level, Level::Info);
}

}  // namespace
}  // namespace ombrel::log
