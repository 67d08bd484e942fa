// The queue pull's answer and the acknowledgement, read strictly, and their bodies on the wire.
#include "api/queue.hpp"

#include <gtest/gtest.h>

#include "api/backend_paths.hpp"
#include "core/json/json.hpp"
#include "support/api_fixture.hpp"

namespace ombrel::api {
namespace {

// A pick that reads without error. One with only its pick_id makes the whole answer unreadable, as
// the table below shows.
constexpr std::string_view kPick =
    R"({"pick_id":"p1","job":{"company":"Acme","title":"Engineer","url":"https://jobs.example/1","ats":"workday"}})";

// Only server_now is required, and one unreadable part spoils the whole answer.
TEST(PullResponseReading, DefaultsAndWhatMakesTheWholeAnswerUnreadable) {
  struct Case {
    std::string body;
    bool reads;
  };
  const std::string pick(kPick);
  // The clock is kept as text, so "yesterday" reads while the number 1 does not. Null is accepted
  // for resume_kit and resume_needed but refused for picks, tasks and lockbox_pending, which may
  // be left out instead. A negative count, a repeated key, a task without a kind or with an
  // unknown one, and a workshop_text without its further key are refused as well.
  const Case cases[] = {
      {R"({"server_now":"2025-01-01T00:00:00Z"})", true},
      {R"({"server_now":"yesterday","resume_kit":null,"resume_needed":null,"extra":{"a":[1]}})", true},
      {R"({})", false},
      {R"({"server_now":"x","picks":null})", false},
      {R"({"server_now":"x","tasks":null})", false},
      {R"({"server_now":"x","lockbox_pending":null})", false},
      {R"({"server_now":"x","lockbox_pending":-1})", false},
      {R"({"server_now":"x","server_now":"y"})", false},
      {R"({"server_now":1})", false},
      {R"({"server_now":"x","picks":[{"pick_id":"p"}]})", false},
      {R"({"server_now":"x","tasks":[{"workshop_id":"w"}]})", false},
      {R"({"server_now":"x","tasks":[{"kind":"workshop_text","workshop_id":"w"}]})", false},
      {R"({"server_now":"x","tasks":[{"kind":"workshop_other","workshop_id":"w"}]})", false},
      {R"({"server_now":"x","picks":[)" + pick + "]}", true},
  };
  for (const auto& c : cases) {
    auto read = json::read<PullResponse>(c.body);
    EXPECT_EQ(read.has_value(), c.reads) << c.body << (read ? "" : ": " + read.error().text());
  }

  // Absent lists read as empty and the absent count as 0, while the two resume fields stay without
  // a value, so a caller can tell "not sent" from "sent empty".
  const auto only_clock = json::read<PullResponse>(R"({"server_now":"2025-01-01T00:00:00Z"})").value();
  EXPECT_TRUE(only_clock.picks.empty());
  EXPECT_TRUE(only_clock.tasks.empty());
  EXPECT_EQ(only_clock.lockbox_pending, 0u);
  EXPECT_FALSE(only_clock.resume_kit.has_value());
  EXPECT_FALSE(only_clock.resume_needed.value_or(false));
}

TEST(PullResponseReading, WorkshopTasksAreToldApartByTheirKindWhereverItStands) {
  // The kind comes last in the first task and first in the second. The reader therefore can't
  // settle the type until it has found that key, and the unknown key own, met on the way, must be
  // skipped.
  const auto read = json::read<PullResponse>(
      R"({"tasks":[{"workshop_id":"w1","own":[1,2],"kind":"workshop_file"},
                   {"kind":"workshop_text","rendition_sha256":"ab","workshop_id":"w2"}],
          "server_now":"x","lockbox_pending":3,"resume_kit":[],"resume_needed":true})");
  ASSERT_TRUE(read.has_value()) << read.error().text();
  ASSERT_EQ(read->tasks.size(), 2u);
  EXPECT_EQ(read->tasks[0], WorkshopTask(WorkshopFile{"w1"}));
  EXPECT_EQ(read->tasks[1], WorkshopTask(WorkshopText{"w2", "ab"}));
  EXPECT_EQ(workshop_id(read->tasks[1]), "w2");
  EXPECT_EQ(read->lockbox_pending, 3u);
  // An empty list that was sent is a present value, unlike the missing one in the test above.
  EXPECT_EQ(read->resume_kit, std::vector<records::ResumeRendition>{});
  EXPECT_EQ(read->resume_needed, true);
}

// The expected records list acked, unknown and server_now in that order. A missing list reads as
// empty, but a null one is refused.
TEST(AckResponseReading, ListsDefaultAndTheClockIsRequired) {
  EXPECT_EQ(json::read<AckResponse>(R"({"server_now":"x"})").value(), (AckResponse{{}, {}, "x"}));
  EXPECT_EQ(json::read<AckResponse>(R"({"acked":["a"],"unknown":["b"],"server_now":"x"})").value(),
            (AckResponse{{"a"}, {"b"}, "x"}));
  EXPECT_FALSE(json::read<AckResponse>(R"({"acked":["a"]})").has_value());
  EXPECT_FALSE(json::read<AckResponse>(R"({"acked":null,"server_now":"x"})").has_value());
}

class QueueCalls : public testing::ApiFixture {};

// The pull gives up after its first 503 and passes the status on, while the acknowledgement keeps
// trying.
TEST_F(QueueCalls, ThePullIsOneAttemptWithItsBodyAndTheAckRetries) {
  const std::string path = edge_path(kQueueFunction);
  // The fake repeats its last reply, so a retried pull would meet 503 again and raise the count
  // above 1.
  backend_.script(path, {{.status = 503}});
  const auto pulled = pull_queue(client(), 25, 3);
  ASSERT_FALSE(pulled.has_value());
  EXPECT_EQ(pulled.error().status(), 503);
  ASSERT_EQ(backend_.count(path), 1u);
  EXPECT_EQ(backend_.requests_to(path)[0].body, R"({"max_wait_seconds":25,"capacity":3})");

  backend_.clear_log();
  // Three failures and a success make four attempts for the one acknowledgement.
  backend_.script(path, {{.status = 503},
                         {.status = 503},
                         {.status = 503},
                         {.body = R"({"acked":["p1"],"server_now":"2025-01-01T00:00:00Z"})"}});
  const auto acked = ack_picks(client(), {"p1", "p2"});
  ASSERT_TRUE(acked.has_value());
  // Only p1 is confirmed although two picks were sent; the call still succeeds, and comparing the
  // lists is left to the caller.
  EXPECT_EQ(acked->acked, std::vector<std::string>{"p1"});
  ASSERT_EQ(backend_.count(path), 4u);
  // Every attempt must carry the full list of picks again, in the same order.
  for (const auto& request : backend_.requests_to(path)) {
    EXPECT_EQ(request.body, R"({"action":"ack","pick_ids":["p1","p2"]})");
  }
}

}  // namespace
}  // namespace ombrel::api
