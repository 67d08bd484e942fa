/*
 * Pins down the exact text the JSON writer produces, both for whole values described by a record
 * and for direct calls on Writer. Settings and HoldField list their members in json_record, and
 * write or write_pretty turns such a value into text that is compared byte for byte, so key order,
 * spacing and escapes are part of what is expected. Two tests also pass the text back through
 * read, to show that it parses to the same data.
 */
#include "core/json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json/free_value.hpp"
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
  // The order of the entries here is the order of the keys in the output, so moving one changes
  // the expected texts below.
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
  // A pair is written as a two-element array, so the pretty form puts -40 and 25 on their own
  // lines, four spaces in. The empty vector stays on one line as [].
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
  // The same value in compact form has no spaces or line breaks, but the same keys in the same
  // order, with null for the unset anon_key.
  EXPECT_EQ(write(settings),
            R"({"api_base":"https://example.test","anon_key":null,"keep_awake":true,"pace_per_hour":12,)"
            R"("panel_position":[-40,25],"empty_list":[]})");
}

TEST(Writer, EscapesOnlyQuoteBackslashAndControlCharacters) {
  std::string out;
  Writer writer(out);
  // The literal is split after \x01 because a hex escape takes in as many hex digits as follow it,
  // and the letter e is one.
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
  // A whole number keeps a fraction, so -3 becomes -3.0 and still reads as a floating-point
  // number. JSON has no form for NaN or infinity, hence null.
  const Case cases[] = {{1.5, "1.5"},           {-3, "-3.0"},
                        {0.1, "0.1"},           {1e300, "1e+300"},
                        {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"}};
  for (const auto& c : cases) {
    std::string out;
    Writer(out).number(c.value);
    EXPECT_EQ(out, c.text);
    // Values written as null are left out of the read-back: the number is gone from the text, and
    // NaN would not compare equal even to itself.
    if (std::isfinite(c.value)) {
      // The comparison is exact, so the text must carry enough digits to restore the same double,
      // as 0.1 does.
      EXPECT_EQ(read<double>(out).value(), c.value) << out;
    }
  }
}

struct HoldField {
  std::string field_group, label;
  std::optional<std::string> display_value;
  std::string source;
  std::optional<std::string> bank_value, refusal_reason;
  bool credit_used = false;
  std::optional<std::string> chosen_option, bank_key;
  std::optional<double> confidence;
  std::optional<std::string> quote;
  std::int64_t ordinal = 0;
  static constexpr auto json_record() {
    using H = HoldField;
    // An empty optional is written as null, unless omit_when_empty is added, in which case its key
    // is left out too.
    return record("HoldField", required("field_group", &H::field_group), required("label", &H::label),
                  optional("display_value", &H::display_value), required("source", &H::source),
                  optional("bank_value", &H::bank_value), optional("refusal_reason", &H::refusal_reason),
                  required("credit_used", &H::credit_used),
                  optional("chosen_option", &H::chosen_option).omit_when_empty(),
                  optional("bank_key", &H::bank_key).omit_when_empty(),
                  optional("confidence", &H::confidence).omit_when_empty(),
                  optional("quote", &H::quote).omit_when_empty(), required("ordinal", &H::ordinal));
  }
};

TEST(Writer, OptionalKeysAreNullOrLeftOutAsTheRecordSays) {
  // The values are matched to members by position, in the order of declaration. Swapping two
  // string members would still compile but put the texts under the wrong keys.
  HoldField bare{"contact", "Name",       std::nullopt, "bank",       std::nullopt, std::nullopt,
                 false,     std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0};
  HoldField full{"contact", "Name", "Ada", "bank", "Ada L.", "none", true, "opt", "k", 0.25, "q", -3};
  HoldField not_a_number = bare;
  // The optional holds a value here, though not a finite one, so confidence is kept and written as
  // null instead of being omitted.
  not_a_number.confidence = std::nan("");
  HoldField escaped = bare;
  escaped.label = "a\"b\\c\nd\x01é/";
  struct Case {
    std::vector<HoldField> fields;
    std::string_view text;
  };
  const Case cases[] = {
      {{}, "[]"},
      {{bare},
       R"([{"field_group":"contact","label":"Name","display_value":null,"source":"bank","bank_value":null,)"
       R"("refusal_reason":null,"credit_used":false,"ordinal":0}])"},
      {{full, bare},
       R"([{"field_group":"contact","label":"Name","display_value":"Ada","source":"bank","bank_value":"Ada L.",)"
       R"("refusal_reason":"none","credit_used":true,"chosen_option":"opt","bank_key":"k","confidence":0.25,)"
       R"("quote":"q","ordinal":-3},{"field_group":"contact","label":"Name","display_value":null,"source":"bank",)"
       R"("bank_value":null,"refusal_reason":null,"credit_used":false,"ordinal":0}])"},
      {{not_a_number},
       R"([{"field_group":"contact","label":"Name","display_value":null,"source":"bank","bank_value":null,)"
       R"("refusal_reason":null,"credit_used":false,"confidence":null,"ordinal":0}])"},
      {{escaped},
       R"([{"field_group":"contact","label":"a\"b\\c\nd\u0001é/","display_value":null,"source":"bank",)"
       R"("bank_value":null,"refusal_reason":null,"credit_used":false,"ordinal":0}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(write(c.fields), c.text);
}

TEST(Writer, PrettyNestingAndEmptyContainers) {
  std::string out;
  // The calls give just the structure, and the writer adds commas, line breaks and indentation
  // from the nesting. A begin call needs its matching end, and a key must be followed by its
  // value.
  Writer writer(out, Style::Pretty);
  writer.begin_object();
  writer.key("a");
  writer.begin_array();
  writer.begin_object();
  writer.end_object();
  writer.begin_array();
  writer.integer(1);
  writer.end_array();
  writer.end_array();
  writer.key("b");
  writer.begin_object();
  writer.key("c");
  writer.null();
  writer.end_object();
  writer.end_object();
  EXPECT_EQ(out, "{\n  \"a\": [\n    {},\n    [\n      1\n    ]\n  ],\n  \"b\": {\n    \"c\": null\n  }\n}");
  auto back = read<nlohmann::json>(out);
  ASSERT_TRUE(back) << back.error().text();
  // nlohmann::json sorts object keys by default. Since a comes before b already, the compact text
  // keeps the order in which they were written.
  EXPECT_EQ(write(*back), R"({"a":[{},[1]],"b":{"c":null}})");
}

}  // namespace
}  // namespace ombrel::json
