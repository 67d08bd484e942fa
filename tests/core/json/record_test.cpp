#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/json.hpp"

namespace ombrel::json {
namespace {

struct Job {
  std::string company, title, url, ats;
  static constexpr auto json_record() {
    return record("Job", required("company", &Job::company), required("title", &Job::title),
                  required("url", &Job::url), required("ats", &Job::ats));
  }
  bool operator==(const Job&) const = default;
};

struct Pick {
  std::string pick_id;
  Job job;
  std::vector<std::string> approved_texts;
  std::map<std::string, std::string> identity;
  std::int64_t record_version = 0;
  bool auto_mode = false;
  std::string mode = "fill";
  static constexpr auto json_record() {
    return record("Pick", required("pick_id", &Pick::pick_id), required("job", &Pick::job),
                  defaulted("approved_texts", &Pick::approved_texts), defaulted("identity", &Pick::identity),
                  defaulted("record_version", &Pick::record_version),
                  defaulted("auto_mode", &Pick::auto_mode), defaulted("mode", &Pick::mode));
  }
  bool operator==(const Pick&) const = default;
};

enum class Severity { NeedsYou, Info };
constexpr auto json_enum(tag<Severity>) { return enumeration<Severity>("Severity", {"needs_you", "info"}); }

struct Note {
  Severity severity = Severity::Info;
  static constexpr auto json_record() { return record("Note", required("severity", &Note::severity)); }
};

struct TextTask {
  std::string workshop_id, rendition_sha256;
  static constexpr auto json_record() {
    return record("TextTask", required("workshop_id", &TextTask::workshop_id),
                  required("rendition_sha256", &TextTask::rendition_sha256));
  }
};
struct FileTask {
  std::string workshop_id;
  static constexpr auto json_record() {
    return record("FileTask", required("workshop_id", &FileTask::workshop_id));
  }
};
using Task = std::variant<TextTask, FileTask>;
constexpr auto json_variant(tag<Task>) {
  return tagged<Task>("Task", "kind", {"workshop_text", "workshop_file"});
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
  EXPECT_EQ(std::get<FileTask>((*tasks)[0]).workshop_id, "w1");
  EXPECT_EQ(std::get<TextTask>((*tasks)[1]).rendition_sha256, "ab");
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
  const std::string huge_accented = accented + std::string(8 << 20, 'x');
  EXPECT_EQ(read<std::uint64_t>("\"" + huge_accented + "\"").error().message,
            "invalid type: string \"" + accented + "…\", expected u64");
  EXPECT_EQ(read<std::uint64_t>("\"" + accented + "\"").error().message,
            "invalid type: string \"" + accented + "\", expected u64");  // at the limit: whole

  const std::string huge(1 << 20, 'v');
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
  EXPECT_EQ(
      write(*pick),
      R"({"pick_id":"p1","job":{"company":"Acme","title":"Dev","url":"u","ats":"workday"},"approved_texts":[],"identity":{},"record_version":0,"auto_mode":false,"mode":"fill"})");
}

TEST(Record, RefusesMissingField) {
  auto pick = read<Pick>(R"({"pick_id":"p1","job":{"company":"Acme","title":"Dev","url":"u"}})");
  ASSERT_FALSE(pick);
  EXPECT_EQ(pick.error().text(), "missing field `ats` at line 1 column 63");
}

}  // namespace
}  // namespace ombrel::json
