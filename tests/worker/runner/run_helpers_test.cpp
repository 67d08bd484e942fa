/*
 * Checks the small helpers that turn run results into what people and logs see: the time text and
 * the bounded lists of today's rows, the word and wall kind read from an engine answer, and the
 * engine error log line. Each is called directly on hand-made values, with no engine or backend
 * involved.
 */
#include "worker/runner/run_helpers.hpp"

#include <gtest/gtest.h>

#include "core/time/local_clock_text.hpp"
#include "runner_fixture.hpp"
#include "worker/runner/today.hpp"

namespace ombrel::worker {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

TEST(TodayRows, TimeOfDayOnTheTwelveHourClock) {
  const core::WallTime midnight{std::chrono::seconds(1'735'689'600)};  // 2025-01-01T00:00Z
  struct Case {
    core::Duration since_midnight;
    std::string text;
  };
  // The edges of the twelve hour clock: seven minutes past midnight reads 12, not 0, and half past
  // noon stays 12 but turns to "p". Seconds are cut, not rounded, so 23:59:59 is still 11:59p.
  for (const auto& c : std::vector<Case>{{minutes(7), "12:07a"},
                                         {hours(9) + minutes(5), "9:05a"},
                                         {hours(12) + minutes(30), "12:30p"},
                                         {hours(13) + minutes(45), "1:45p"},
                                         {hours(23) + minutes(59) + std::chrono::seconds(59), "11:59p"}}) {
    // A null zone reads the time as UTC.
    EXPECT_EQ(row_time_text(midnight + c.since_midnight, nullptr), c.text);
  }
  // In the computer's zone, not in UTC.
  EXPECT_EQ(row_time_text(midnight + hours(13), core::find_time_zone("America/New_York")), "8:00a");
}

TEST(TodayRows, NewestFirstWithinTheirLimits) {
  core::ManualClock clock;
  WorkerState state;
  state.clock = &clock;
  for (int i = 0; i < 201; ++i)
    add_today_row(state.rows, state.clock->wall_now(), "row " + std::to_string(i), LogMark::Receipt, "Acme");
  // 201 rows go in, numbered 0 to 200. The oldest, "row 0", falls off the back, leaving "row 200"
  // down to "row 1".
  ASSERT_EQ(state.rows.today.size(), kTodayRowLimit);
  EXPECT_EQ(state.rows.today.front().text, "row 200");
  EXPECT_EQ(state.rows.today.back().text, "row 1");
  EXPECT_TRUE(state.rows.skipped.empty());

  for (int i = 0; i < 101; ++i)
    add_today_row(state.rows, state.clock->wall_now(), "skip " + std::to_string(i), LogMark::Skipped, "Acme");
  // A skipped row is put in both lists under one id, and each list is cut to its own limit: 101
  // skips leave "skip 100" to "skip 1" here.
  ASSERT_EQ(state.rows.skipped.size(), kSkippedRowLimit);
  EXPECT_EQ(state.rows.skipped.front().text, "skip 100");
  EXPECT_EQ(state.rows.skipped.back().text, "skip 1");
  EXPECT_EQ(state.rows.today.front().text, "skip 100");
  EXPECT_EQ(state.rows.today.front().id, state.rows.skipped.front().id);
  EXPECT_NE(state.rows.today[0].id, state.rows.today[1].id);
}

TEST(EngineResults, OutcomeWordWallAndErrorLine) {
  struct Case {
    nlohmann::json engine;
    std::string word;
  };
  // A missing outcome, one that is not a string, and an answer that is an array or null all read
  // as "error" instead of throwing.
  for (const auto& c : std::vector<Case>{{nlohmann::json::array({"held"}), "error"},
                                         {{{"outcome", 3}}, "error"},
                                         {nlohmann::json::object(), "error"},
                                         {nullptr, "error"},
                                         {{{"outcome", "handed_off"}}, "handed_off"}}) {
    EXPECT_EQ(engine_outcome(c.engine), c.word) << c.engine;
  }

  sidecar::RunOutcome outcome;
  EXPECT_EQ(wall_kind_of(outcome), std::nullopt);
  for (const auto* reason : {"captcha", "email_code_wall"}) {
    outcome.park = testing::park_info(reason);
    EXPECT_EQ(wall_kind_of(outcome), reason);
  }
  outcome.park = testing::park_info("needs_answer");
  // A park alone is not a wall: this reason leaves the kind empty.
  EXPECT_EQ(wall_kind_of(outcome), std::nullopt);

  const nlohmann::json engine = {{"outcome", "engine_error"}, {"a", 1}};
  const std::vector<std::string> tail = {"A", "B", "C"};
  // The JSON library keeps object keys sorted, so "a" is printed before "outcome" although it was
  // added second.
  EXPECT_EQ(log_engine_error("Acme", engine, tail),
            R"(engine_error for Acme: engine said {"a":1,"outcome":"engine_error"}; stderr tail: A | B | C)");
  EXPECT_EQ(
      log_engine_error("Acme", engine, {}),
      R"(engine_error for Acme: engine said {"a":1,"outcome":"engine_error"}; stderr tail: (no stderr captured))");
}

}  // namespace
}  // namespace ombrel::worker
