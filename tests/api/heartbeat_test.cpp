/*
 * Drives the worker's heartbeat call against a scripted local backend and checks the exact JSON it
 * posts, its retries and how strictly it reads the reply. One figure in the body, the portal
 * password count, comes from an index stored on disk, so the fixture writes that index into a
 * scratch directory and hands the directory to the call. A test scripts the route first, makes the
 * call, then reads the backend's log of requests.
 */
#include "api/heartbeat.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/identity.hpp"
#include "portal/index.hpp"
#include "support/api_fixture.hpp"
#include "support/scratch.hpp"

namespace ombrel::api {
namespace {

constexpr std::string_view kPath = "/functions/v1/worker-heartbeat";

class HeartbeatTest : public testing::ApiFixture {
 protected:
  // Gives each row its own host, site0, site1 and so on. A count of 0 still stores an index, one
  // without rows, which is a different case from having no index at all.
  void write_index_rows(std::size_t count) {
    std::vector<portal::PortalRow> rows(count);
    for (std::size_t i = 0; i < count; ++i) {
      rows[i].host = "site" + std::to_string(i) + ".wd1.myworkdayjobs.com";
      rows[i].updated_at = "2026-01-01T00:00:00Z";
    }
    // A failed ASSERT leaves only this helper; the calling test records the failure and runs on.
    ASSERT_TRUE(portal::write_index(data_dir_, rows));
  }

  // Must stay above data_dir_, whose initialiser uses it: members are initialised in the order
  // they are declared.
  ombrel::testing::ScratchDir scratch_;
  std::filesystem::path data_dir_ = scratch_ / "data";
};

TEST_F(HeartbeatTest, SendsItsBodyInOrderWithTheErrorCodeOnlyWhenGiven) {
  // One reply serves the whole table, because clear_log forgets the requests but keeps the
  // scripted route.
  backend_.reply(std::string(kPath), {.body = "{}"});
  const std::string version(identity::kVersion);
  struct Case {
    RunState state;
    std::optional<std::string> error_code;
    std::size_t index_rows;
    bool write_index;
    std::string body;
  };
  // The password count follows the index: no index gives 0, two rows give 2, 612 rows are capped
  // at 500 and an empty index gives 0. Without an error code the key is left out, not sent as
  // null.
  const Case cases[] = {
      {RunState::Idle, std::nullopt, 0, false,
       R"({"state":"idle","queue_depth":3,"held_count":1,"app_version":")" + version +
           R"(","portal_password_count":0})"},
      {RunState::Error, "E_ENGINE_UNAVAILABLE", 2, true,
       R"({"state":"error","queue_depth":3,"held_count":1,"error_code":"E_ENGINE_UNAVAILABLE","app_version":")" +
           version + R"(","portal_password_count":2})"},
      {RunState::Filling, std::nullopt, 612, true,
       R"({"state":"filling","queue_depth":3,"held_count":1,"app_version":")" + version +
           R"(","portal_password_count":500})"},
      {RunState::Paused, std::nullopt, 0, true,
       R"({"state":"paused","queue_depth":3,"held_count":1,"app_version":")" + version +
           R"(","portal_password_count":0})"},
  };
  for (const auto& c : cases) {
    // Removes the previous case's index, which would otherwise be counted in a case that writes
    // none.
    std::filesystem::remove_all(data_dir_);
    if (c.write_index) write_index_rows(c.index_rows);
    backend_.clear_log();
    auto reply = heartbeat(client(), c.state, 3, 1, c.error_code, data_dir_);
    ASSERT_TRUE(reply.has_value()) << reply.error().debug();
    EXPECT_EQ(*reply, HeartbeatResponse{});
    const auto seen = backend_.requests_to(kPath);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, c.body);
  }
}

// A 500 and a dropped connection are both retried, so the third reply is the one returned.
TEST_F(HeartbeatTest, RetriesWithTheSameBody) {
  write_index_rows(1);
  backend_.script(std::string(kPath),
                  {{.status = 500, .body = ""}, {.drop = true}, {.body = R"({"paused":true})"}});
  auto reply = heartbeat(fresh_client(), RunState::Idle, 0, 0, std::nullopt, data_dir_);
  ASSERT_TRUE(reply.has_value()) << reply.error().debug();
  EXPECT_TRUE(reply->paused);
  const auto seen = backend_.requests_to(kPath);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].body, seen[2].body);
}

TEST_F(HeartbeatTest, ReadsCommandsAndRefusesMalformedReplies) {
  // A command may be an object or an array in field order. The array here stops after hold_id,
  // leaving the later fields empty; null also reads as empty, and the unknown key is ignored.
  backend_.reply(std::string(kPath),
                 {.body = R"({"commands":[{"type":"refill_hold","pick_id":"p","hold_id":"h","refill_count":2},
                                          {"type":"set_paused","paused":true},
                                          {"type":"set_paused","paused":null,"refill_count":null},
                                          ["reboot_robot", null, "h9"]],"unknown":1})"});
  auto reply = heartbeat(client(), RunState::Idle, 0, 0, std::nullopt, data_dir_);
  ASSERT_TRUE(reply.has_value()) << reply.error().debug();
  ASSERT_EQ(reply->commands.size(), 4u);
  EXPECT_EQ(reply->commands[0], (WorkerCommand{"refill_hold", "p", "h", 2, std::nullopt}));
  EXPECT_EQ(reply->commands[1].paused, true);
  EXPECT_EQ(reply->commands[2],
            (WorkerCommand{"set_paused", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(reply->commands[3].type, "reboot_robot");
  EXPECT_EQ(reply->commands[3].hold_id, "h9");

  // In turn: a null list, a null flag, a command without its type, a count written as a fraction,
  // and 2^63, one more than a signed 64-bit integer holds.
  for (std::string body : {R"({"commands":null})", R"({"paused":null})", R"({"commands":[{"pick_id":"p"}]})",
                           R"({"commands":[{"type":"refill_hold","refill_count":1.0}]})",
                           R"({"commands":[{"type":"refill_hold","refill_count":9223372036854775808}]})"}) {
    backend_.clear_log();
    // Emptied for each body so that the warning counted below belongs to this reply alone.
    capture_.sink().clear();
    backend_.reply(std::string(kPath), {.body = body});
    EXPECT_EQ(heartbeat(client(), RunState::Idle, 0, 0, std::nullopt, data_dir_).error(),
              ApiError::malformed())
        << body;
    EXPECT_EQ(backend_.count(kPath), 1u) << "a malformed reply is not retried";
    EXPECT_EQ(lines(log::Level::Warn).size(), 1u) << body;
  }
}

}  // namespace
}  // namespace ombrel::api
