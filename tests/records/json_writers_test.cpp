/*
 * Compares the exact text of two small JSON helpers, one for a list of choices and one for
 * optional numbers, each writing through a json::Writer into a string owned by the test.
 */
#include "records/json_writers.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ombrel::records {
namespace {

// A type local to this test, so write_options has to work with it through its value and label
// alone.
struct Choice {
  std::string value;
  std::string label;
};

TEST(JsonWriters, OptionsListEscapesAndKeepsItsOrder) {
  const std::vector<Choice> choices{{"yes", "Yes, \"always\""}, {"no", "No\n"}};
  std::string out;
  json::Writer writer(out);
  write_options(std::span<const Choice>(choices), writer);
  EXPECT_EQ(out, R"([{"value":"yes","label":"Yes, \"always\""},{"value":"no","label":"No\n"}])");

  std::string empty;
  json::Writer empty_writer(empty);
  // No choices still give a list, not null.
  write_options(std::span<const Choice>(), empty_writer);
  EXPECT_EQ(empty, "[]");
}

TEST(JsonWriters, OptionalNumbersAreWrittenOrNull) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  // Zero is a real value and must stay apart from null; the last number is the largest that fits
  // in 32 bits.
  write_optional_u32("first", std::nullopt, writer);
  write_optional_u32("zero", 0u, writer);
  write_optional_u32("max", 4'294'967'295u, writer);
  writer.end_object();
  EXPECT_EQ(out, R"({"first":null,"zero":0,"max":4294967295})");
}

}  // namespace
}  // namespace ombrel::records
