/*
 * Reads free JSON values, alone and as a record's field, and writes them back, so that the written
 * text shows key order, number form and left-out empty fields after a round trip.
 */
#include "core/json/free_value.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/json/json.hpp"

namespace ombrel::json {
namespace {

struct Event {
  std::string type;
  nlohmann::json payload;
  std::optional<nlohmann::json> extra;
  static constexpr auto json_record() {
    return record("Event", required("type", &Event::type), defaulted("payload", &Event::payload),
                  optional("extra", &Event::extra).omit_when_empty());
  }
};

TEST(FreeValue, PassesThroughWithKeysInByteOrder) {
  auto event = read<Event>(
      R"({"type":"progress","payload":{"z":1,"b":[true,null,-2,1.5,"é"],"B":{},"a":"x","a":"y"}})");
  ASSERT_TRUE(event) << event.error().text();
  EXPECT_EQ(event->payload["a"], "y");  // a repeated key keeps the later value
  EXPECT_FALSE(event->extra);
  EXPECT_EQ(write(*event),
            R"({"type":"progress","payload":{"B":{},"a":"y","b":[true,null,-2,1.5,"é"],"z":1}})");
}

TEST(FreeValue, NullIsAValueAndNumbersKeepTheirKind) {
  // The two integers are the largest unsigned and the lowest signed 64-bit values. 1e2 is a whole
  // number but has an exponent, so it is held as floating point and comes back as 100.0, not 100.
  auto value = read<nlohmann::json>(R"([null, 18446744073709551615, -9223372036854775808, 1e2, 1.0])");
  ASSERT_TRUE(value) << value.error().text();
  EXPECT_TRUE((*value)[0].is_null());
  EXPECT_TRUE((*value)[1].is_number_unsigned());
  EXPECT_TRUE((*value)[2].is_number_integer());
  EXPECT_TRUE((*value)[3].is_number_float());
  EXPECT_EQ(write(*value), "[null,18446744073709551615,-9223372036854775808,100.0,1.0]");
}

}  // namespace
}  // namespace ombrel::json
