#include "core/json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/json/json.hpp"

namespace ombrel::json {
namespace {

struct Settings {
  std::string api_base = "https://example.test";
  std::optional<std::string> anon_key;
  bool keep_awake = true;
  std::uint32_t pace_per_hour = 12;
  std::optional<std::pair<std::int32_t, std::int32_t>> panel_position;
  std::vector<std::string> empty_list;
  static constexpr auto json_record() {
    return record("Settings", defaulted("api_base", &Settings::api_base),
                  defaulted("anon_key", &Settings::anon_key), defaulted("keep_awake", &Settings::keep_awake),
                  defaulted("pace_per_hour", &Settings::pace_per_hour),
                  defaulted("panel_position", &Settings::panel_position),
                  defaulted("empty_list", &Settings::empty_list));
  }
};

TEST(Writer, PrettyFormUsesTwoSpacesAndNoFinalLineBreak) {
  Settings settings;
  settings.panel_position = std::pair{-40, 25};
  EXPECT_EQ(write_pretty(settings),
            "{\n"
            "  \"api_base\": \"https://example.test\",\n"
            "  \"anon_key\": null,\n"
            "  \"keep_awake\": true,\n"
            "  \"pace_per_hour\": 12,\n"
            "  \"panel_position\": [\n"
            "    -40,\n"
            "    25\n"
            "  ],\n"
            "  \"empty_list\": []\n"
            "}");
  EXPECT_EQ(write(settings),
            R"({"api_base":"https://example.test","anon_key":null,"keep_awake":true,"pace_per_hour":12,)"
            R"("panel_position":[-40,25],"empty_list":[]})");
}

TEST(Writer, EscapesOnlyQuoteBackslashAndControlCharacters) {
  std::string out;
  Writer writer(out);
  writer.string(
      "a\"b\\c\nd\x01"
      "e\b\f\r\t\x1f/é\x7f");
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\nd\\u0001e\\b\\f\\r\\t\\u001f/é\x7f\"");
}

TEST(Writer, NumbersReadBackAndNonFiniteIsNull) {
  struct Case {
    double value;
    std::string_view text;
  };
  const Case cases[] = {{1.5, "1.5"},           {-3, "-3.0"},
                        {0.1, "0.1"},           {1e300, "1e+300"},
                        {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"}};
  for (const auto& c : cases) {
    std::string out;
    Writer(out).number(c.value);
    EXPECT_EQ(out, c.text);
    if (std::isfinite(c.value)) {
      EXPECT_EQ(read<double>(out).value(), c.value) << out;
    }
  }
}

}  // namespace
}  // namespace ombrel::json
