/*
 * Checks the job site index, the portals.json file in a data folder, by writing it through
 * write_index or upsert_row and then looking at both the raw text and what load_index gives back.
 * The failure tests put a damaged file, an unreadable file or a plain file in the way and check
 * the logged warning as well as what is left on disk. The log capture has to exist before the
 * upsert whose warning it is to hold.
 */
#include "portal/index.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/log/capture_sink.hpp"
#include "support/credential_env.hpp"
#include "support/permissions.hpp"
#include "support/scratch.hpp"

namespace ombrel::portal {
namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stream is a temporary that closes at the end of the statement, so the text is on disk before
// the caller's next line reads it.
void write_text(const std::filesystem::path& path, std::string_view text) { std::ofstream(path) << text; }

// User name, source and time are fixed, so two calls with the same host and status give equal rows
// and can serve as the expected value.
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
  // The order counts here: the vectors are equal only if the rows come back in the order they were
  // written.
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
  // One bad row costs the whole list, the good row included. \"OK\" is not \"ok\", the third text
  // lacks a source, and the fourth has a second value after the list. The unknown key \"extra\" in
  // the good row does no harm.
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
  testing::CredentialEnv env;
  // The test makes neither of these folders itself, so the first upsert also covers a data folder
  // that is not there yet.
  const auto data = env.dir.path() / "nested" / "data";
  const PortalEnv nested = env.at(data);
  upsert_row(nested, "a.wd1.myworkdayjobs.com", row("a.wd1.myworkdayjobs.com"));
  upsert_row(nested, "b.wd1.myworkdayjobs.com", row("b.wd1.myworkdayjobs.com"));
  // The host is already in the first row, so this changes that row where it stands: still two
  // rows, with a before b.
  upsert_row(nested, "a.wd1.myworkdayjobs.com", row("a.wd1.myworkdayjobs.com", PortalStatus::Ok));
  const auto rows = load_index(data);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], row("a.wd1.myworkdayjobs.com", PortalStatus::Ok));
  EXPECT_EQ(rows[1].host, "b.wd1.myworkdayjobs.com");
  // The mask keeps just the permission bits, and the file must be readable and writable by its
  // owner and by nobody else.
  EXPECT_EQ(std::filesystem::status(data / "portals.json").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(PortalIndex, UpsertLogsAWriteFailure) {
  testing::CredentialEnv env;
  // A plain file stands where the data folder should be, so no index can be created beneath it,
  // whatever rights the test runs with.
  write_text(env.dir.path() / "file", "x");
  log::ScopedCapture capture;
  upsert_row(env.at(env.dir.path() / "file"), "a.wd1.myworkdayjobs.com", row("a.wd1.myworkdayjobs.com"));
  EXPECT_TRUE(capture.sink().contains("could not persist the job site index: "));
}

TEST(PortalIndex, ADamagedIndexIsKeptAsideBeforeTheUpsertWritesANewOne) {
  testing::CredentialEnv env;
  const auto& dir = env.dir;
  // This is well-formed JSON, but \"maybe\" is no status and the row lacks its source and time, so
  // it counts as damage and not as an empty index.
  const std::string damaged = R"([{"host":"a.wd1.myworkdayjobs.com","username":"ada","status":"maybe"}])";
  write_text(dir.path() / "portals.json", damaged);
  log::ScopedCapture capture;
  upsert_row(env.env, "b.wd1.myworkdayjobs.com", row("b.wd1.myworkdayjobs.com"));
  EXPECT_EQ(load_index(dir.path()), std::vector<PortalRow>{row("b.wd1.myworkdayjobs.com")});
  std::vector<std::filesystem::path> kept;
  // Anything beside portals.json must be the copy set aside. Finding exactly one such entry also
  // shows that no half-written file stays behind.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().filename() != "portals.json") kept.push_back(entry.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_text(kept[0]), damaged);
  EXPECT_EQ(capture.sink().messages(log::Level::Warn),
            std::vector<std::string>{"portals.json was damaged; kept it as " + kept[0].filename().string() +
                                     " and starting a new one"});
}

TEST(PortalIndex, AnIndexThatCannotBeReadIsNeverOverwritten) {
  testing::CredentialEnv env;
  const auto& dir = env.dir;
  ASSERT_TRUE(write_index(dir.path(), {row("a.wd1.myworkdayjobs.com")}));
  const auto saved = read_text(dir.path() / "portals.json");
  std::filesystem::permissions(dir.path() / "portals.json", std::filesystem::perms::none);
  // The folder itself stays open to everyone, so replacing the file would be possible. That it
  // survives must then come from the upsert refusing, not from the folder's permissions.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  const auto outcome = ombrel::testing::run_bound_by_permissions([&] {
    log::ScopedCapture capture;
    upsert_row(env.env, "b.wd1.myworkdayjobs.com", row("b.wd1.myworkdayjobs.com"));
    const auto warnings = capture.sink().messages(log::Level::Warn);
    // A wrong number of warnings comes back as text such as \"0 warnings\", which then fails the
    // comparison below with a readable value.
    return warnings.size() == 1 ? warnings[0] : std::to_string(warnings.size()) + " warnings";
  });
  if (!outcome) GTEST_SKIP() << "user namespaces are not available";
  // Reading has to be allowed again before the content can be compared with the saved text.
  std::filesystem::permissions(dir.path() / "portals.json", std::filesystem::perms::owner_read);
  EXPECT_EQ(
      *outcome,
      "could not persist the job site index: the file there could not be read (Permission denied), so it "
      "was left as it is");
  EXPECT_EQ(read_text(dir.path() / "portals.json"), saved);
}

TEST(PortalIndex, TimesAreUtcWholeSeconds) {
  using namespace std::chrono;
  // Fractions are cut, not rounded: 999 ms past second 20 still prints as :20.
  EXPECT_EQ(rfc3339_utc(system_clock::time_point(seconds(1'700'000'000) + milliseconds(999))),
            "2023-11-14T22:13:20Z");
  EXPECT_EQ(rfc3339_utc(system_clock::time_point(seconds(0))), "1970-01-01T00:00:00Z");
  // The form has a fixed width: 10 for the date, 1 for T, 8 for the time and 1 for Z make 20.
  EXPECT_EQ(now_rfc3339().size(), 20u);
}

}  // namespace
}  // namespace ombrel::portal
