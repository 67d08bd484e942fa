/*
 * Pins the JSON that hold fields are written as: key order, which empty values become null and
 * which are left out, escaping, and number forms. The cases start from one minimal record and
 * change only what they test. The writer is reached both through the function that returns a whole
 * string and through the one that appends to a caller's writer.
 */
#include "api/hold_field.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/json/json.hpp"

namespace ombrel::api {
namespace {

// Sets only the three texts; the rest keeps its defaults, which the table below shows written as
// credit_used false and ordinal 0.
HoldField bare() {
  HoldField field;
  field.field_group = "contact";
  field.label = "Email";
  field.source = "profile";
  return field;
}

TEST(HoldFieldWriter, WritesTheBackendsFormExactly) {
  struct Case {
    std::string name;
    std::vector<HoldField> fields;
    std::string json;
  };
  HoldField full = bare();
  full.display_value = "a@b.c";
  full.bank_value = "x";
  full.refusal_reason = "r";
  full.credit_used = true;
  full.chosen_option = "opt";
  full.bank_key = "email";
  full.confidence = 0.875;
  full.quote = "q";
  full.ordinal = -3;
  HoldField nan = bare();
  nan.confidence = std::numeric_limits<double>::quiet_NaN();
  HoldField escaped = bare();
  escaped.label = std::string("a\"b\\c\nd") + '\x01' + "é/";
  HoldField infinite = bare();
  infinite.confidence = std::numeric_limits<double>::infinity();
  infinite.ordinal = 9'223'372'036'854'775'807;
  // When unset, display_value, bank_value and refusal_reason are written as null, while
  // chosen_option, bank_key, confidence and quote disappear. A confidence that is set but not
  // finite stays in the record as null, since JSON has no form for it.
  const Case cases[] = {
      {"empty list", {}, "[]"},
      {"six optionals empty",
       {bare()},
       R"([{"field_group":"contact","label":"Email","display_value":null,"source":"profile","bank_value":null,)"
       R"("refusal_reason":null,"credit_used":false,"ordinal":0}])"},
      {"every field",
       {full},
       R"([{"field_group":"contact","label":"Email","display_value":"a@b.c","source":"profile","bank_value":"x",)"
       R"("refusal_reason":"r","credit_used":true,"chosen_option":"opt","bank_key":"email","confidence":0.875,)"
       R"("quote":"q","ordinal":-3}])"},
      {"nan confidence", {nan}, R"("credit_used":false,"confidence":null,"ordinal":0})"},
      {"infinite confidence, large ordinal",
       {infinite},
       R"("confidence":null,"ordinal":9223372036854775807})"},
      {"escapes", {escaped}, R"("label":"a\"b\\c\nd\u0001é/")"},
      {"two records", {bare(), bare()}, R"("ordinal":0},{"field_group")"},
  };
  for (const auto& c : cases) {
    const std::string written = hold_fields_json(c.fields);
    // An expected text that starts with a bracket is the whole output; any other is a fragment
    // that must occur somewhere in it.
    if (c.json.starts_with("[")) {
      EXPECT_EQ(written, c.json) << c.name;
    } else {
      EXPECT_NE(written.find(c.json), std::string::npos) << c.name << ": " << written;
    }
  }
}

TEST(HoldFieldWriter, ConfidenceReadsBackAsTheSameNumber) {
  for (double value : {0.1, 1.0 / 3.0, 1e-300, 123456789.125, 1e21, -0.0}) {
    HoldField field = bare();
    field.confidence = value;
    auto read = json::read<std::vector<HoldField>>(hold_fields_json({field}));
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(read->front().confidence, value) << hold_fields_json({field});
  }
}

// The function writes only the array, as the value of a key the caller has already written;
// opening and closing the surrounding object stays with the caller.
TEST(HoldFieldWriter, AppendsAfterTheCallersKey) {
  std::string body;
  json::Writer writer(body);
  writer.begin_object();
  writer.key("fields");
  write_hold_fields(writer, {bare()});
  writer.end_object();
  EXPECT_TRUE(body.starts_with(R"({"fields":[{"field_group":"contact")")) << body;
  EXPECT_TRUE(body.ends_with("}]}")) << body;
}

}  // namespace
}  // namespace ombrel::api
