/*
 * Drives edge calls over HTTP against a fake backend that plays scripted answers, and checks the
 * record or error that comes back. A typical test sets the reply for a path, makes the call
 * through a client from the fixture, then reads the evidence: the requests the backend logged, the
 * waits between attempts and the captured log lines. That evidence adds up within a test, so loops
 * over cases clear it or compare with a count taken before the call. Later tests cover stopping,
 * connection reuse, reply size limits, refused plain http addresses and the signal raised by
 * successful answers.
 */
#include "api/edge_call.hpp"

#include <gtest/gtest.h>

#include <future>

#include "api/backend_paths.hpp"
#include "api/heartbeat.hpp"
#include "api/rpc.hpp"
#include "api/session.hpp"
#include "core/identity.hpp"
#include "support/api_fixture.hpp"

namespace ombrel::api {
namespace {

using fakes::FakeReply;
using testing::kAnonKey;
using testing::kDeviceToken;
using namespace std::chrono_literals;

// The smallest useful answer: one required string, so a reply without server_now, or with a number
// in its place, must fail to parse.
struct Reply {
  std::string server_now;
  static constexpr auto json_record() {
    return json::record("Reply", json::required("server_now", &Reply::server_now));
  }
};

// A request body with an idempotency key, by which the fake counts attempts, and a private text
// that must not turn up in the log.
struct KeyedBody {
  std::string idempotency_key;
  std::string secret_note;
  static constexpr auto json_record() {
    return json::record("KeyedBody", json::required("idempotency_key", &KeyedBody::idempotency_key),
                        json::required("secret_note", &KeyedBody::secret_note));
  }
};

constexpr std::string_view kOk = R"({"server_now":"2026-01-02T03:04:05Z"})";

class EdgeCallTest : public testing::ApiFixture {};

TEST_F(EdgeCallTest, BuildsTheUrlAndHeadersFromTheClient) {
  backend_.reply("/functions/v1/worker-hold/open", {.body = std::string(kOk)});
  // The two leading slashes must not reach the URL: the request is expected at
  // /functions/v1/worker-hold/open. JsonText goes out as it stands, which the body check below
  // relies on.
  auto reply = edge_call<Reply>(client(), "//worker-hold/open", JsonText{R"({"a":1})"}, kNeedsDeviceToken);
  ASSERT_TRUE(reply.has_value()) << reply.error().debug();
  EXPECT_EQ(reply->server_now, "2026-01-02T03:04:05Z");

  const auto seen = backend_.requests_to("/functions/v1/worker-hold/open");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[0].header("apikey"), kAnonKey);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + std::string(kAnonKey));
  EXPECT_EQ(seen[0].header("X-Ombrel-Device-Token"), kDeviceToken);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("User-Agent"), identity::kUserAgent);
}

TEST_F(EdgeCallTest, WithoutAKeyNeitherKeyHeaderIsSentAndPairingGoesOutWithoutTheToken) {
  backend_.reply("/functions/v1/worker-register", {.body = std::string(kOk)});
  // The client has neither device token nor key. The call still goes out because
  // kWithoutDeviceToken waives the token check; with kNeedsDeviceToken it would fail before
  // sending.
  ASSERT_TRUE(edge_call<Reply>(client(std::nullopt, std::nullopt), "worker-register", JsonText{"{}"},
                               kWithoutDeviceToken));
  const auto seen = backend_.requests_to("/functions/v1/worker-register");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].has_header("apikey"));
  EXPECT_FALSE(seen[0].has_header("Authorization"));
  EXPECT_FALSE(seen[0].has_header("X-Ombrel-Device-Token"));
}

TEST_F(EdgeCallTest, WithoutADeviceTokenACallFailsAtOnceAndSendsNothing) {
  auto reply = heartbeat(client(std::nullopt), RunState::Idle, 0, 0, std::nullopt, "/nonexistent");
  ASSERT_FALSE(reply.has_value());
  // The error is made locally but has the code and status of a refused token. Since 401 is not
  // retryable, no wait may follow either.
  EXPECT_EQ(reply.error(), ApiError::coded("E_DEVICE_TOKEN_INVALID", 401));
  EXPECT_EQ(backend_.total_requests(), 0u);
  EXPECT_TRUE(waits().empty());
  EXPECT_TRUE(capture_.sink().records().empty());
}

// One scripted exchange and all it should leave behind. The last reply of a script repeats for
// further requests, so a single 503 entry answers all six attempts, while 429 then 200 ends at the
// second. Info lines are compared word for word, warnings and debug lines only by number.
struct OutcomeCase {
  std::string name;
  std::vector<FakeReply> script;
  bool retrying;
  std::optional<ApiError> error;  // none: the record came back
  std::size_t attempts;
  std::vector<std::string> info_lines;
  std::size_t warn_lines;
  std::size_t debug_lines;
};

TEST_F(EdgeCallTest, TurnsEveryAnswerIntoARecordOrAnErrorWithItsAttemptsAndLines) {
  const std::string html = "<html>Service Unavailable</html>";
  const std::string long_message(300, 'm');
  // Each é is two bytes, so this message is 300 characters and 600 bytes. The cut at 200
  // characters leaves the 400 bytes that the case below takes with substr(0, 400).
  std::string wide_message;
  for (int i = 0; i < 300; ++i) wide_message += "é";
  // An answer with status 200 that doesn't parse is malformed and ends the call with one warning.
  // An error status without a readable code becomes E_GATEWAY_AUTH for 401 and E_INTERNAL
  // otherwise, and each such answer logs one info line. Retrying gives up after six attempts. A
  // body cut short counts as unreachable, not malformed, although its headers arrived. The
  // redirect is reported as a 302 and not followed.
  const OutcomeCase cases[] = {
      {"ok", {{.body = std::string(kOk)}}, true, std::nullopt, 1, {}, 0, 0},
      {"empty 200", {{.body = ""}}, true, ApiError::malformed(), 1, {}, 1, 0},
      {"200 lacking a key", {{.body = R"({"other":1})"}}, true, ApiError::malformed(), 1, {}, 1, 0},
      {"200 with trailing text",
       {{.body = std::string(kOk) + " x"}},
       true,
       ApiError::malformed(),
       1,
       {},
       1,
       0},
      {"401 without an error body",
       {{.status = 401, .body = R"({"msg":"no"})"}},
       true,
       ApiError::coded("E_GATEWAY_AUTH", 401),
       1,
       {"worker-heartbeat: 401 E_GATEWAY_AUTH"},
       0,
       0},
      {"503 html every time",
       {{.status = 503, .body = html, .content_type = "text/html"}},
       true,
       ApiError::coded("E_INTERNAL", 503),
       6,
       std::vector<std::string>(6, "worker-heartbeat: 503 E_INTERNAL"),
       0,
       0},
      {"503 html once",
       {{.status = 503, .body = html}},
       false,
       ApiError::coded("E_INTERNAL", 503),
       1,
       {"worker-heartbeat: 503 E_INTERNAL"},
       0,
       0},
      {"429 then 200",
       {{.status = 429, .body = ""}, {.body = std::string(kOk)}},
       true,
       std::nullopt,
       2,
       {"worker-heartbeat: 429 E_INTERNAL"},
       0,
       0},
      {"409 with code, message and string detail",
       {{.status = 409,
         .body = R"({"error":{"code":"E_HOLD_CLOSED","message":"hold is closed","detail":"since noon"}})"}},
       true,
       ApiError::coded("E_HOLD_CLOSED", 409, "hold is closed"),
       1,
       {"worker-heartbeat: 409 E_HOLD_CLOSED — hold is closed (since noon)"},
       0,
       0},
      {"detail that is an object, message of 300 characters",
       {{.status = 400,
         .body = R"({"error":{"code":"E_BAD","message":")" + long_message + R"(","detail":{"a":1}}})"}},
       true,
       ApiError::coded("E_BAD", 400, std::string(200, 'm')),
       1,
       {"worker-heartbeat: 400 E_BAD — " + std::string(200, 'm')},
       0,
       0},
      {"message of 300 two-byte characters, null detail",
       {{.status = 400,
         .body = R"({"error":{"code":"E_BAD","message":")" + wide_message + R"(","detail":null}})"}},
       true,
       ApiError::coded("E_BAD", 400, wide_message.substr(0, 400)),
       1,
       {"worker-heartbeat: 400 E_BAD — " + wide_message.substr(0, 400)},
       0,
       0},
      {"error body in array form",
       {{.status = 500, .body = R"([["E_DOWN"]])"}, {.body = std::string(kOk)}},
       true,
       std::nullopt,
       2,
       {"worker-heartbeat: 500 E_DOWN"},
       0,
       0},
      {"dropped connection every time", {{.drop = true}}, true, ApiError::unreachable(), 6, {}, 0, 6},
      {"body cut short",
       {{.body = std::string(kOk), .truncate_body = true}},
       false,
       ApiError::unreachable(),
       1,
       {},
       0,
       0},
      {"redirect",
       {{.status = 302, .body = "", .headers = {{"Location", "https://elsewhere.example/"}}}},
       true,
       ApiError::coded("E_INTERNAL", 302),
       1,
       {"worker-heartbeat: 302 E_INTERNAL"},
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.script("/functions/v1/worker-heartbeat", c.script);
    backend_.clear_log();
    capture_.sink().clear();
    // The list of waits is not cleared between cases, so the check below takes the difference from
    // this count.
    const auto before = waits().size();
    const auto api = fresh_client();
    std::size_t told = 0;
    // Only the retrying call takes this callback. The count still fits the single calls, which
    // make one attempt and so expect 1 - 1 = 0 notices.
    const BeforeRetry tell = [&](const ApiError&) { ++told; };
    auto reply = c.retrying ? edge_call_retrying<Reply>(api, "worker-heartbeat", JsonText{"{}"},
                                                        kNeedsDeviceToken, tell)
                            : edge_call<Reply>(api, "worker-heartbeat", JsonText{"{}"}, kNeedsDeviceToken);
    if (c.error) {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error(), *c.error) << reply.error().debug();
    } else {
      ASSERT_TRUE(reply.has_value()) << reply.error().debug();
    }
    EXPECT_EQ(backend_.count("/functions/v1/worker-heartbeat"), c.attempts);
    EXPECT_EQ(waits().size() - before, c.attempts - 1) << "one wait between attempts, none after the last";
    EXPECT_EQ(told, c.attempts - 1) << "the caller is told of each attempt made again";
    EXPECT_EQ(lines(log::Level::Info), c.info_lines);
    EXPECT_EQ(lines(log::Level::Warn).size(), c.warn_lines);
    EXPECT_EQ(lines(log::Level::Debug).size(), c.debug_lines);
    for (const auto& record : capture_.sink().records()) EXPECT_EQ(record.target, "ombrel_worker_lib::api");
  }
  EXPECT_EQ(lines(log::Level::Debug).size(), 0u);
}

TEST_F(EdgeCallTest, LogLinesNameTheCallAsGivenAndCarryTheReadersDescription) {
  backend_.reply("/functions/v1/worker-receipt", {.body = R"({"server_now":1})"});
  backend_.reply("/functions/v1/worker-queue", {.drop = true});
  ASSERT_FALSE(edge_call<Reply>(client(), "/worker-receipt", JsonText{"{}"}, kNeedsDeviceToken));
  ASSERT_FALSE(edge_call<Reply>(client(), "worker-queue", JsonText{"{}"}, kNeedsDeviceToken));
  // The name is logged with its leading slash, just as the caller gave it, though the URL drops
  // it. Column 15 is the digit itself: the text {"server_now": before it is 14 characters long.
  EXPECT_EQ(
      lines(log::Level::Warn),
      std::vector<std::string>{"/worker-receipt: response did not match the contract: invalid type: integer "
                               "`1`, expected a string at line 1 column 15"});
  EXPECT_EQ(lines(log::Level::Debug), std::vector<std::string>{"worker-queue: transport error (other)"});
}

TEST_F(EdgeCallTest, RetriesSendTheSameBodyAndKeyAndWaitWithinTheBackoffCaps) {
  backend_.reply("/functions/v1/worker-receipt", {.status = 502, .body = ""});
  // The key is made once, before the call, so that all attempts carry the same one and the backend
  // can recognise a repeat.
  const KeyedBody body{new_idempotency_key(), "applicant phone 555-0100"};
  auto reply = edge_call_retrying<Reply>(client(), "worker-receipt", body, kNeedsDeviceToken);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), ApiError::coded("E_INTERNAL", 502));
  EXPECT_EQ(backend_.attempts_for_key(body.idempotency_key), 6u);
  const auto seen = backend_.requests_to("/functions/v1/worker-receipt");
  for (const auto& request : seen) EXPECT_EQ(request.body, seen.front().body);
  // Six attempts have five waits between them. These are the full caps, 1000 ms doubled for
  // attempts 0 to 4; there is no 32000 because nothing follows the sixth attempt.
  EXPECT_EQ(waits(), (std::vector<std::chrono::milliseconds>{1000ms, 2000ms, 4000ms, 8000ms, 16000ms}));
  expect_not_logged({kDeviceToken, kAnonKey, body.idempotency_key, body.secret_note});
}

TEST_F(EdgeCallTest, TheStopEndsTheWaitBetweenAttemptsAndNoFurtherAttemptGoesOut) {
  backend_.reply("/functions/v1/worker-receipt", {.status = 503, .body = ""});
  // The services are copied so that clearing sleep affects this call alone and leaves the
  // fixture's shared set as it was.
  auto services = std::make_shared<ApiServices>(*services_);
  services->sleep = {};  // the back-off waits on the manual clock, which the test never moves
  ApiClient api = client();
  api.services = services;
  std::stop_source stop;
  api.stop = stop.get_token();
  // The call blocks in its back-off, so it runs on another thread while this one waits for it to
  // park and then requests the stop.
  auto reply = std::async(std::launch::async, [&] {
    return edge_call_retrying<Reply>(api, "worker-receipt", JsonText{"{}"}, kNeedsDeviceToken);
  });
  // Stopping before the call has parked could catch it ahead of its first request, and the count
  // of one at the end would no longer hold.
  ASSERT_TRUE(clock_.wait_for_parked(1));  // the wait after the first attempt
  stop.request_stop();
  // The result is kept and checked only after the loop below. A future from std::async blocks in
  // its destructor until the call returns, so leaving the test here with the call still waiting
  // would hang it.
  const bool ended_at_the_stop = reply.wait_for(10s) == std::future_status::ready;
  // A wait that let the stop pass would run out only with the clock: move it, so the call ends anyway.
  while (reply.wait_for(0s) != std::future_status::ready) clock_.advance(1min);
  EXPECT_TRUE(ended_at_the_stop);
  const auto ended = reply.get();
  ASSERT_FALSE(ended.has_value());
  // A stopped call reports the error of its last attempt, not a separate cancelled state.
  EXPECT_EQ(ended.error(), ApiError::coded("E_INTERNAL", 503));
  EXPECT_EQ(backend_.count("/functions/v1/worker-receipt"), 1u);
}

TEST_F(EdgeCallTest, TenCallsInARowUseOneConnection) {
  backend_.reply("/functions/v1/worker-queue/state", {.body = "{}"});
  const auto api = client();
  // The backend answers with {}, so the one field has to be defaulted; a required one would make
  // each reply malformed.
  struct Empty {
    bool unused = false;
    static constexpr auto json_record() {
      return json::record("Empty", json::defaulted("unused", &Empty::unused));
    }
  };
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(edge_call_retrying<Empty>(api, "worker-queue/state", JsonText{"{}"}, kNeedsDeviceToken));
  }
  EXPECT_EQ(backend_.count("/functions/v1/worker-queue/state"), 10u);
  EXPECT_EQ(backend_.connections(), 1u);
}

// A valid reply padded to `size` bytes: accepted whole if it were read whole.
std::string padded_reply(std::size_t size) {
  const std::string head = R"({"server_now":"2026-01-02T03:04:05Z","pad":")";
  // The 2 stands for the closing quote and brace. The head is 44 bytes, so a size of 100 gets 54
  // x's and 44 + 54 + 2 = 100. The size must be at least 46, or the unsigned subtraction wraps
  // round. The reader has to skip the unknown pad key for this to count as a valid reply.
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

TEST_F(EdgeCallTest, ARepliesBodyIsReadOnlyAsFarAsItsCallCanCarry) {
  const std::string path = edge_path(kHeartbeatFunction);
  const std::size_t limit = reply_limit(path);
  // The cases below are sized from this limit and their log text quotes it, so the test stops here
  // if the heartbeat has another one.
  ASSERT_EQ(limit, kSmallReplyLimit);
  struct Case {
    const char* name;
    FakeReply reply;
    std::optional<ApiError> error;
    std::size_t attempts;
  };
  // The limit is inclusive: a body of exactly that many bytes is accepted. The two oversized
  // successes differ in how the size shows, announced up front or found only while reading chunks,
  // and both are malformed after one attempt. The refusal loses its E_BUSY code with the unread
  // body, but its 503 still makes it retryable, hence six attempts.
  const Case cases[] = {
      {"exactly at the limit", {.body = padded_reply(limit)}, std::nullopt, 1},
      {"announced past the limit", {.body = padded_reply(8 * limit)}, ApiError::malformed(), 1},
      {"streamed past the limit",
       {.body = padded_reply(256 * limit), .chunked = true},
       ApiError::malformed(),
       1},
      // A refusal's oversized body is unreadable, not a reason to stop retrying.
      {"refusal past the limit",
       {.status = 503,
        .body = R"({"error":{"code":"E_BUSY","message":")" + std::string(2 * limit, 'm') + "\"}}"},
       ApiError::coded("E_INTERNAL", 503),
       6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.reply(path, c.reply);
    backend_.clear_log();
    capture_.sink().clear();
    auto reply = edge_call_retrying<Reply>(client(), kHeartbeatFunction, JsonText{"{}"}, kNeedsDeviceToken);
    EXPECT_EQ(backend_.count(path), c.attempts);
    if (!c.error) {
      EXPECT_TRUE(reply.has_value()) << reply.error().debug();
      continue;
    }
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), *c.error) << reply.error().debug();
    // Only an oversized success logs this warning. The oversized refusal also ends in an error but
    // has no contract to miss.
    if (c.error->kind() == ApiError::Kind::Malformed) {
      EXPECT_EQ(lines(log::Level::Warn),
                std::vector<std::string>{fmt::format(
                    "worker-heartbeat: response did not match the contract: the body is larger than {} bytes",
                    limit)});
    }
  }
  // The stream was cut off, not drained: most of its 64 MiB never left the fake.
  EXPECT_LT(backend_.body_bytes_sent(), 64 * limit);
}

TEST_F(EdgeCallTest, EveryRequestThatMayHaveReachedTheBackendIsAnAttempt) {
  // A connection kept open by an earlier call closes without an answer: the request may have been
  // acted on, so it is never sent again behind the caller's back.
  const std::string warm = edge_path(kQueueStateFunction);
  backend_.reply(warm, {.body = std::string(kOk)});
  struct Case {
    const char* name;
    bool retrying;
    std::size_t requests;
  };
  const Case cases[] = {{"single attempt (the pull)", false, 1}, {"retrying", true, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a path of its own, so the backend's log needs no clearing between them and the
    // first request found for a path belongs to this case.
    const std::string path = edge_path(c.retrying ? kHeartbeatFunction : kQueueFunction);
    backend_.reply(path, {.drop = true});
    const auto api = fresh_client();
    // This call succeeds and leaves an open connection behind for the same client. The next
    // request goes out on it and is dropped, the situation in which a hidden resend would show up
    // as one request too many.
    ASSERT_TRUE(edge_call<Reply>(api, kQueueStateFunction, JsonText{"{}"}, kNeedsDeviceToken));
    // Taken after the warming call, so that only the waits of the call under test are counted.
    const auto waits_before = waits().size();
    capture_.sink().clear();
    const auto name = c.retrying ? kHeartbeatFunction : kQueueFunction;
    auto reply = c.retrying ? edge_call_retrying<Reply>(api, name, JsonText{"{}"}, kNeedsDeviceToken)
                            : edge_call<Reply>(api, name, JsonText{"{}"}, kNeedsDeviceToken);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), ApiError::unreachable());
    EXPECT_EQ(backend_.count(path), c.requests);
    EXPECT_EQ(waits().size() - waits_before, c.requests - 1);
    EXPECT_EQ(lines(log::Level::Debug).size(), c.requests) << "one transport line per attempt";
    ASSERT_GE(backend_.requests_to(path).size(), 1u);
    // The warming path is shared by both cases, so back() picks the warming request of this one.
    // Without this match the drop would have hit a new connection and the test would prove nothing
    // about kept ones.
    EXPECT_EQ(backend_.requests_to(path)[0].connection, backend_.requests_to(warm).back().connection)
        << "the first attempt went out on the kept connection";
  }
}

// Reduces a result to its error, or to none on success, so that calls returning different record
// types fit the one function type in the table below.
template <typename T>
std::optional<ApiError> failure(const std::expected<T, ApiError>& result) {
  return result ? std::nullopt : std::optional<ApiError>(result.error());
}

TEST_F(EdgeCallTest, APlainHttpBackendOnAnotherComputerIsRefusedOnceWithoutRetries) {
  auto api = make_api_client("http://backend.example.com/", std::string(kDeviceToken), std::string(kAnonKey),
                             http_, services_);
  api.session->replace(WorkerSession{"access", "refresh", 0});
  struct Case {
    const char* name;
    std::function<std::optional<ApiError>()> call;
    const char* line;
  };
  const Case cases[] = {
      {"retrying edge call",
       [&] {
         return failure(
             edge_call_retrying<Reply>(api, kHeartbeatFunction, JsonText{"{}"}, kNeedsDeviceToken));
       },
       "worker-heartbeat"},
      {"single edge call",
       [&] { return failure(edge_call<Reply>(api, kQueueFunction, JsonText{"{}"}, kNeedsDeviceToken)); },
       "worker-queue"},
      {"session refresh", [&] { return failure(refresh_session(api, "refresh")); }, "auth refresh"},
      {"remote procedure",
       [&] {
         return failure(rpc<std::vector<NeedsYouRow>>(api, kNeedsYouListProcedure, JsonText{"{}"}, "access"));
       },
       "rpc needs_you_list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.sink().clear();
    const auto waits_before = waits().size();
    EXPECT_EQ(c.call(), ApiError::unreachable());
    // Unreachable normally counts as retryable, so the absence of waits, together with the single
    // warning, shows that a refused address skips the retries even in the retrying call.
    EXPECT_EQ(waits().size(), waits_before);
    EXPECT_EQ(
        lines(log::Level::Warn),
        std::vector<std::string>{std::string(c.line) +
                                 ": not sent: the backend address must start with https:// (plain http:// "
                                 "only to this computer)"});
    EXPECT_TRUE(lines(log::Level::Debug).empty());
  }
}

// A task that waits for the backend to answer again waits on the pairing's signal: every request of the
// pairing that comes back with success raises it, in any copy of its client; a refusal, a server error, a
// request that never reached the backend, or another pairing's request leaves it be.
TEST_F(EdgeCallTest, EveryRequestAnsweredWithSuccessRaisesItsPairingsSignalAndNothingElseDoes) {
  const ApiClient api = client();
  // Made with the same arguments as the first client, yet a pairing of its own: what ties clients
  // to one signal is being copied from each other, not having equal tokens.
  const ApiClient other = client();
  // The generation is a counter that only gets compared with an earlier reading, since it keeps
  // growing from case to case.
  const auto answered = [&] { return api.pairing().answered().generation(); };
  backend_.reply("/functions/v1/worker-hold/open", {.body = std::string(kOk)});
  backend_.reply("/functions/v1/worker-queue", {.status = 503});
  backend_.reply("/functions/v1/worker-hold/park", {.status = 400, .body = R"({"error":{"code":"E_X"}})"});
  backend_.reply("/functions/v1/worker-hold/refill", {.body = "not json"});
  backend_.reply(rpc_path(kNeedsYouListProcedure), {.body = "[]"});
  struct Case {
    const char* name;
    std::function<void()> call;
    std::uint64_t raised;
  };
  // What counts is the status, not whether the body can be used: the reply that is not JSON fails
  // to parse but still raises the signal once. The 503 case goes through all its retries without
  // raising it.
  const Case cases[] = {
      {"an edge call answered",
       [&] { (void)edge_call<Reply>(api, "worker-hold/open", JsonText{"{}"}, true); }, 1},
      {"a copy's call",
       [&] { (void)edge_call<Reply>(ApiClient(api), "worker-hold/open", JsonText{"{}"}, true); }, 1},
      {"a remote procedure",
       [&] { (void)rpc<std::vector<NeedsYouRow>>(api, kNeedsYouListProcedure, JsonText{"{}"}, "access"); },
       1},
      {"an answer that can't be read",
       [&] { (void)edge_call<Reply>(api, "worker-hold/refill", JsonText{"{}"}, true); }, 1},
      {"server errors", [&] { (void)edge_call_retrying<Reply>(api, "worker-queue", JsonText{"{}"}, true); },
       0},
      {"a refusal", [&] { (void)edge_call<Reply>(api, "worker-hold/park", JsonText{"{}"}, true); }, 0},
      {"another pairing's answer",
       [&] { (void)edge_call<Reply>(other, "worker-hold/open", JsonText{"{}"}, true); }, 0},
      {"a request that could not be sent",
       [&] {
         // The copy shares the signal with api, so a raise would be seen here. Its stop is
         // requested beforehand, and so the request never goes out although the path would answer
         // with success.
         ApiClient stopped = api;
         std::stop_source stop;
         stop.request_stop();
         stopped.stop = stop.get_token();
         (void)edge_call<Reply>(stopped, "worker-hold/open", JsonText{"{}"}, true);
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = answered();
    c.call();
    EXPECT_EQ(answered() - before, c.raised);
  }
}

}  // namespace
}  // namespace ombrel::api
