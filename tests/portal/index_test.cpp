#include "portal/index.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/log/capture_sink.hpp"
#include "support/scratch.hpp"

namespace ombrel::portal {
namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const std::filesystem::path& path, std::string_view text) { std::ofstream(path) << text; }

PortalRow row(std::string host, PortalStatus status = PortalStatus::Never) {
  return {std::move(host), "ada", status, std::nullopt, PortalSource::Panel, "2026-01-02T03:04:05Z"};
}

TEST(PortalIndex, WritesCompactRowsInOrderAndReadsThemBack) {
  ombrel::testing::ScratchDir dir;
  auto failed = row("b.wd1.myworkdayjobs.com", PortalStatus::Failed);
  failed.reason = PortalReason::WrongPassword;
  failed.source = PortalSource::Web;
  const std::vector<PortalRow> rows = {row("a.wd1.myworkdayjobs.com"), failed};
  ASSERT_TRUE(write_index(dir.path(), rows).has_value());
  EXPECT_EQ(
      read_text(dir.path() / "portals.json"),
      R"([{"host":"a.wd1.myworkdayjobs.com","username":"ada","status":"never","source":"panel",)"
      R"("updated_at":"2026-01-02T03:04:05Z"},{"host":"b.wd1.myworkdayjobs.com","username":"ada",)"
      R"("status":"failed","reason":"wrong_password","source":"web","updated_at":"2026-01-02T03:04:05Z"}])");
  EXPECT_EQ(load_index(dir.path()), rows);
}

TEST(PortalIndex, AnythingUnreadableReadsAsEmpty) {
  const std::string good =
      R"({"host":"a.wd1.myworkdayjobs.com","username":"u","status":"ok","source":"phone",)"
      R"("updated_at":"2026-01-02T03:04:05Z","extra":[1]})";
  struct Case {
    std::string text;
    std::size_t rows;
  };
  const Case cases[] = {
      {"[" + good + "]", 1},
      {"[" + good + R"(,{"host":"b","username":"u","status":"OK","source":"phone","updated_at":"x"}])", 0},
      {"[" + good + R"(,{"host":"b","username":"u","status":"ok","updated_at":"x"}])", 0},
      {"[" + good + "] []", 0},
      {"{}", 0},
      {"", 0},
      {"[]", 0},
  };
  for (const auto& c : cases) {
    ombrel::testing::ScratchDir dir;
    write_text(dir.path() / "portals.json", c.text);
    EXPECT_EQ(load_index(dir.path()).size(), c.rows) << c.text;
  }
  ombrel::testing::ScratchDir empty;
  EXPECT_TRUE(load_index(empty.path() / "missing").empty());
}

TEST(PortalIndex, UpsertReplacesInPlaceOrAppends) {
  ombrel::testing::ScratchDir dir;
  const auto data = dir.path() / "nested" / "data";
  upsert_row(data, "a.wd1.myworkdayjobs.com", row("a.wd1.myworkdayjobs.com"));
  upsert_row(data, "b.wd1.myworkdayjobs.com", row("b.wd1.myworkdayjobs.com"));
  upsert_row(data, "a.wd1.myworkdayjobs.com", row("a.wd1.myworkdayjobs.com", PortalStatus::Ok));
  const auto rows = load_index(data);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], row("a.wd1.myworkdayjobs.com", PortalStatus::Ok));
  EXPECT_EQ(rows[1].host, "b.wd1.myworkdayjobs.com");
  EXPECT_EQ(std::filesystem::status(data / "portals.json").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(PortalIndex, UpsertLogsAWriteFailure) {
  ombrel::testing::ScratchDir dir;
  write_text(dir.path() / "file", "x");
  log::ScopedCapture capture;
  upsert_row(dir.path() / "file", "a.wd1.myworkdayjobs.com", row("a.wd1.myworkdayjobs.com"));
  EXPECT_TRUE(capture.sink().contains("could not persist the job site index: "));
}

TEST(PortalIndex, TimesAreUtcWholeSeconds) {
  using namespace std::chrono;
  EXPECT_EQ(rfc3339_utc(system_clock::time_point(seconds(1'700'000'000) + milliseconds(999))),
            "2023-11-14T22:13:20Z");
  EXPECT_EQ(rfc3339_utc(system_clock::time_point(seconds(0))), "1970-01-01T00:00:00Z");
  EXPECT_EQ(now_rfc3339().size(), 20u);
}

}  // namespace
}  // namespace ombrel::portal
