/*
 * Reads JSON into records, enums and tagged variants and writes them back, using small types
 * declared here next to real ones from the API and pick records. Each type describes its own
 * fields, and read and write both work from that description. The tests cover what happens to
 * absent, null and unknown keys, the order in which fields are written, and the text of refusals.
 * Where only the message matters, the position is left out of the comparison.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/queue.hpp"
#include "core/json/json.hpp"
#include "records/pick_json.hpp"

namespace ombrel::json {
namespace {

using Pick = records::PullPick;
using api::WorkshopFile;
using api::WorkshopText;
using Task = api::WorkshopTask;

enum class Severity { NeedsYou, Info };
// Names pair with enumerators by position: NeedsYou is 0 and takes the first name. Reordering one
// list alone would silently swap the meanings.
constexpr auto json_enum(tag<Severity>) { return enumeration<Severity>("Severity", {"needs_you", "info"}); }

struct Note {
  Severity severity = Severity::Info;
  static constexpr auto json_record() { return record("Note", required("severity", &Note::severity)); }
};

// A text that must be given when read, though a record built in code may leave it out.
struct Asked {
  std::optional<std::string> text;
  // This key may be absent, but when it is present it needs a value.
  std::optional<std::string> hint;
  static constexpr auto json_record() {
    return record("Asked", required("text", &Asked::text).refuse_null(),
                  optional("hint", &Asked::hint).refuse_null());
  }
};

TEST(Record, AFieldThatRefusesNullTakesOnlyValues) {
  struct Case {
    std::string_view input;
    std::optional<std::string> text;  // read as this text
    std::string_view refusal{};       // or refused with this text
  };
  // An empty string counts as a value. The array form fills fields in declared order, so ["a"]
  // sets text and leaves hint absent. For {} the column is 1, because the missing field is
  // reported before the closing brace is taken.
  const Case cases[] = {
      {R"({"text":"a"})", "a"},
      {R"({"text":""})", ""},
      {R"(["a"])", "a"},
      {R"({"text":null})", std::nullopt, "invalid type: null, expected a string at line 1 column 12"},
      {R"([null])", std::nullopt, "invalid type: null, expected a string at line 1 column 5"},
      {R"({"text":"a","hint":null})", std::nullopt,
       "invalid type: null, expected a string at line 1 column 23"},
      {R"({})", std::nullopt, "missing field `text` at line 1 column 1"},
  };
  for (const auto& c : cases) {
    const auto asked = read<Asked>(c.input);
    // Tests whether a text is expected, not whether it is non-empty, so the "" row takes this
    // branch.
    if (c.text) {
      ASSERT_TRUE(asked) << c.input << ": " << asked.error().text();
      EXPECT_EQ(asked->text, c.text) << c.input;
      EXPECT_FALSE(asked->hint) << c.input;
    } else {
      ASSERT_FALSE(asked) << c.input;
      EXPECT_EQ(asked.error().text(), c.refusal) << c.input;
    }
  }
  EXPECT_EQ(read<Asked>(R"({"text":"a","hint":"b"})")->hint, "b");
  // refuse_null acts on reading alone: writing gives null for both empty fields, a text that
  // reading as Asked refuses.
  EXPECT_EQ(write(Asked{}), R"({"text":null,"hint":null})");
}

TEST(Record, EnumsReadAndWriteByName) {
  auto note = read<Note>(R"({"severity":"needs_you"})");
  ASSERT_TRUE(note) << note.error().text();
  EXPECT_EQ(note->severity, Severity::NeedsYou);
  EXPECT_EQ(write(*note), R"({"severity":"needs_you"})");
  EXPECT_EQ(read<Note>(R"({"severity":"paused"})").error().text(),
            "unknown variant `paused`, expected `needs_you` or `info` at line 1 column 20");
}

TEST(Record, TaggedRecordsFindTheirTagAnywhere) {
  auto tasks =
      read<std::vector<Task>>(R"([{"workshop_id":"w1","extra":[1],"kind":"workshop_file"},)"
                              R"({"rendition_sha256":"ab","kind":"workshop_text","workshop_id":"w2"}])");
  ASSERT_TRUE(tasks) << tasks.error().text();
  ASSERT_EQ(tasks->size(), 2u);
  // std::get throws if the variant holds another type, so this also checks the choice made from
  // the tag.
  EXPECT_EQ(std::get<WorkshopFile>((*tasks)[0]).workshop_id, "w1");
  EXPECT_EQ(std::get<WorkshopText>((*tasks)[1]).rendition_sha256, "ab");
  EXPECT_EQ(
      write(*tasks),
      R"([{"kind":"workshop_file","workshop_id":"w1"},{"kind":"workshop_text","workshop_id":"w2","rendition_sha256":"ab"}])");
  EXPECT_EQ(read<Task>(R"({"kind":"workshop_text","workshop_id":"w"})").error().message,
            "missing field `rendition_sha256`");
  EXPECT_EQ(read<Task>(R"({"workshop_id":"w"})").error().message, "missing field `kind`");
  EXPECT_EQ(read<Task>(R"({"kind":"other"})").error().message,
            "unknown variant `other`, expected `workshop_text` or `workshop_file`");
}

// Refusals reach log lines: a huge value from outside must not make a huge line.
TEST(Record, RefusalsCutTheTextsTheyQuote) {
  std::string accented;
  for (std::size_t i = 0; i < 100; ++i) accented += "\u00e9";
  // 100 two-byte characters followed by 8 MiB of filler. The cut must fall after a whole
  // character, or the message would hold broken UTF-8.
  const std::string huge_accented = accented + std::string(8 << 20, 'x');
  EXPECT_EQ(read<std::uint64_t>("\"" + huge_accented + "\"").error().message,
            "invalid type: string \"" + accented + "…\", expected u64");
  EXPECT_EQ(read<std::uint64_t>("\"" + accented + "\"").error().message,
            "invalid type: string \"" + accented + "\", expected u64");  // at the limit: whole

  const std::string huge(1 << 20, 'v');
  // Here each character is one byte, so substr gives the expected cut directly. The same limit
  // holds for an enum name and for a tag.
  const std::string cut = huge.substr(0, kFoundTextLimit) + "…";
  EXPECT_EQ(read<Note>(R"({"severity":")" + huge + R"("})").error().message,
            "unknown variant `" + cut + "`, expected `needs_you` or `info`");
  EXPECT_EQ(read<Task>(R"({"kind":")" + huge + R"("})").error().message,
            "unknown variant `" + cut + "`, expected `workshop_text` or `workshop_file`");
}

TEST(Record, ReadsObjectWithDefaults) {
  auto pick =
      read<Pick>(R"({"job":{"company":"Acme","title":"Dev","url":"u","ats":"workday"},"pick_id":"p1"})");
  ASSERT_TRUE(pick) << pick.error().text();
  EXPECT_EQ(pick->pick_id, "p1");
  EXPECT_EQ(pick->job.ats, "workday");
  EXPECT_EQ(pick->mode, "fill");
  // The declared order decides the output, so pick_id comes before job although it was read after
  // it. Defaulted fields are written out even when the input lacked them.
  EXPECT_EQ(
      write(*pick),
      R"({"pick_id":"p1","job":{"company":"Acme","title":"Dev","url":"u","ats":"workday"},"approved_texts":[],)"
      R"("link_bank":[],"identity":{},"bank_by_key":{},"record_version":0,"resume_renditions":[],"auto_mode":false,)"
      R"("mode":"fill"})");
}

TEST(Record, RefusesMissingField) {
  auto pick = read<Pick>(R"({"pick_id":"p1","job":{"company":"Acme","title":"Dev","url":"u"}})");
  ASSERT_FALSE(pick);
  // The inner record job is the one that lacks the field: column 63 is the last byte before its
  // closing brace at 64.
  EXPECT_EQ(pick.error().text(), "missing field `ats` at line 1 column 63");
}

}  // namespace
}  // namespace ombrel::json
