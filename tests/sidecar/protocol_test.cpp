/*
 * Pins the text exchanged with the engine without running one: requests are turned into single
 * JSON lines, and lines are parsed back into events. Requests are compared character by character,
 * so key order, escaping and the closing line feed are all fixed here. Parsing is strict about the
 * keys it knows and lenient about unknown keys and event types.
 */
#include <gtest/gtest.h>

#include <regex>

#include "sidecar/event.hpp"
#include "sidecar/request.hpp"

namespace ombrel::sidecar {
namespace {

// The fixed id lets the expected lines be written out in full. All other fields stay unset, so
// ping yields just two keys.
SidecarRequest bare(std::string cmd) {
  SidecarRequest request;
  request.id = "r1";
  request.cmd = std::move(cmd);
  return request;
}

TEST(RequestLine, WritesOnlyThePresentKeysInDeclaredOrder) {
  SidecarRequest hold = bare("hold");
  hold.job = SidecarJob{"Acme", "Engineer", "https://acme.example/jobs/1", "workday", {"text"}, {}, "fill"};
  hold.profile_dir = "/p";
  hold.cdp_port = 9434;
  // A negative number is written as it is; building the line does not check ranges.
  hold.hold_seconds = -5;
  hold.llm = SidecarLlm("https://api.example", "anon", "device-token");
  // std::map orders its keys by byte value, so capitals come first and the line has M, a, z,
  // whatever the order here.
  hold.identity = std::map<std::string, std::string>{{"z", "1"}, {"a", "2"}, {"M", "3"}};
  // False is a set value and is written; only a field that was never set leaves its key out.
  hold.auto_mode = false;
  // The quote inside the password must come out escaped, or it would end the JSON string early.
  hold.portal = SidecarLogin("acme.wd1.myworkdayjobs.com", "me", "p\"w");

  SidecarRequest edits = bare("edits");
  edits.hold_id = "h";
  edits.edits = std::map<std::string, std::string>{{"b", "x"}, {"a", "y"}};

  SidecarRequest heartbeat = bare("heartbeat");
  heartbeat.hold_id = "h";
  heartbeat.seconds = 1200;

  struct Case {
    SidecarRequest request;
    std::string line;
  };
  const Case cases[] = {
      {bare("ping"), "{\"id\":\"r1\",\"cmd\":\"ping\"}\n"},
      {hold,
       "{\"id\":\"r1\",\"cmd\":\"hold\",\"job\":{\"company\":\"Acme\",\"title\":\"Engineer\","
       "\"url\":\"https://acme.example/jobs/1\",\"ats\":\"workday\",\"approved_texts\":[\"text\"],"
       "\"link_bank\":[],\"mode\":\"fill\"},\"profile_dir\":\"/p\",\"cdp_port\":9434,\"hold_seconds\":-5,"
       "\"llm\":{\"api_base\":\"https://"
       "api.example\",\"anon_key\":\"anon\",\"device_token\":\"device-token\"},"
       "\"identity\":{\"M\":\"3\",\"a\":\"2\",\"z\":\"1\"},\"auto_mode\":false,"
       "\"portal\":{\"host\":\"acme.wd1.myworkdayjobs.com\",\"username\":\"me\",\"password\":\"p\\\"w\"}}\n"},
      {edits, "{\"id\":\"r1\",\"cmd\":\"edits\",\"hold_id\":\"h\",\"edits\":{\"a\":\"y\",\"b\":\"x\"}}\n"},
      {heartbeat, "{\"id\":\"r1\",\"cmd\":\"heartbeat\",\"hold_id\":\"h\",\"seconds\":1200}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(request_line(c.request), c.line);
}

TEST(RequestId, IsAFreshVersionFourUuidInLowerCase) {
  // The fixed 4 is the UUID version, and 8, 9, a or b is the standard variant. regex_match has to
  // cover the whole string, so braces or extra text would fail.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string first = new_request_id();
  const std::string second = new_request_id();
  EXPECT_TRUE(std::regex_match(first, form)) << first;
  EXPECT_TRUE(std::regex_match(second, form)) << second;
  EXPECT_NE(first, second);
}

TEST(EventLine, ReadsProtocolLinesAndRefusesEverythingElse) {
  struct Case {
    std::string line;
    bool protocol;
  };
  // Null is accepted for label, code and step but not for id. The number 4294967296 is 2 to the
  // power of 32, one more than an unsigned 32-bit field can hold.
  const Case cases[] = {
      {R"({"type":"ready"})", true},
      {R"(  {"id":"a","type":"progress","step":1,"of":3,"label":"Opening"}  )", true},
      {R"({"id":"a","type":"result","result":{"x":1},"extra":{"deep":[1,2]}})", true},
      {R"({"id":"a","type":"pong","label":null,"code":null,"step":null})", true},
      {R"({"id":"a","type":"something_new"})", true},
      {R"({"id":"a"})", false},                           // no type
      {R"({"id":null,"type":"ready"})", false},           // null id
      {R"({"type":"ready","type":"ready"})", false},      // repeated key
      {R"({"type":"progress","label":3})", false},        // wrong kind
      {R"({"type":"progress","step":-1})", false},        // negative
      {R"({"type":"progress","step":1.5})", false},       // fraction
      {R"({"type":"progress","of":4294967296})", false},  // too large
      {R"({"type":"ready"} x)", false},                   // trailing text
      {"", false},
      {"Traceback (most recent call last):", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_event(c.line).has_value(), c.protocol) << c.line;
}

TEST(EventLine, KeepsTheFieldsAndTreatsNullResultAsNone) {
  const auto progress = parse_event(R"({"id":"a","type":"progress","step":2,"of":5,"label":"Filling"})");
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->id, "a");
  EXPECT_EQ(progress->step, 2u);
  EXPECT_EQ(progress->of, 5u);
  EXPECT_EQ(progress->label, "Filling");

  // A missing id is read as an empty string, although an explicit null id is refused above.
  const auto no_id = parse_event(R"({"type":"result","result":null})");
  ASSERT_TRUE(no_id);
  EXPECT_EQ(no_id->id, "");
  // A null result counts as no result, so has_value alone tells whether the engine sent one.
  EXPECT_FALSE(no_id->result.has_value());
}

}  // namespace
}  // namespace ombrel::sidecar
