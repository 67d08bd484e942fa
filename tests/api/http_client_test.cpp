/*
 * Runs the HTTP client over real loopback connections to a fake backend and checks what goes out,
 * what comes back and how each failure is reported. An answer with any status is a result; an
 * error means the exchange itself broke, ran out of time or was stopped. The limits that protect
 * callers are covered too: which addresses are allowed, no redirects, no silent resend and a cap
 * on the body. The last tests check the fake backend itself, since the others rely on its scripts
 * and counts.
 */
#include "api/http_client.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "fakes/backend/fake_backend.hpp"

namespace ombrel::api {
namespace {

using fakes::FakeBackend;
using fakes::FakeReply;
using namespace std::chrono_literals;

// A function that returns a value can't use ASSERT, so a failed build is recorded here and the
// caller gets a null pointer. The default of 45 seconds is long enough that only tests which ask
// for less should meet the time-out.
std::shared_ptr<HttpTransport> client(std::chrono::milliseconds request_timeout = 45'000ms) {
  auto made = make_http_client({.user_agent = "OmbrelWorker/test", .request_timeout = request_timeout});
  EXPECT_TRUE(made.has_value());
  return made.value_or(nullptr);
}

// The path may carry a query string, since it is simply joined to the backend's base address.
HttpRequest post(const FakeBackend& backend, std::string path, std::string body = "{}") {
  return HttpRequest{.method = "POST",
                     .url = backend.base_url() + path,
                     .headers = {{"Content-Type", "application/json"}},
                     .body = std::move(body)};
}

TEST(UrlPolicy, AllowsHttpsAnywhereAndPlainHttpOnlyToLoopback) {
  struct Case {
    std::string_view url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://backend.example.com/functions/v1/x", true},
      {"HTTPS://backend.example.com", true},
      {"http://127.0.0.1:5555/functions/v1/x", true},
      {"http://127.8.9.10/", true},
      {"http://localhost:8080/", true},
      {"http://LOCALHOST/", true},
      {"http://[::1]:9000/", true},
      {"http://backend.example.com/functions/v1/x", false},
      {"http://128.0.0.1/", false},
      {"http://10.0.0.1/", false},
      {"http://127.0.0.1.example.com/", false},
      {"ftp://127.0.0.1/", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_allowed(c.url), c.allowed) << c.url;
}

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  FakeBackend backend;
  backend.reply("/functions/v1/echo",
                {.status = 201, .body = R"({"ok":true})", .headers = {{"X-Fake", "1"}}});
  auto http = client();
  auto request = post(backend, "/functions/v1/echo", R"({"a":1})");
  request.headers.push_back({"X-Ombrel-Device-Token", "tok"});
  const auto answer = http->send(request);
  ASSERT_TRUE(answer.has_value()) << answer.error().detail;
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, R"({"ok":true})");
  // Searches the list because the answer may hold further headers that the script did not set.
  const bool has_fake_header =
      std::any_of(answer->headers.begin(), answer->headers.end(),
                  [](const HttpHeader& h) { return h.name == "X-Fake" && h.value == "1"; });
  EXPECT_TRUE(has_fake_header);

  const auto seen = backend.requests_to("/functions/v1/echo");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  // The fake looks headers up without regard to case: this one was sent as Content-Type.
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("x-ombrel-device-token"), "tok");
  EXPECT_EQ(seen[0].header("user-agent"), "OmbrelWorker/test");
  // An Expect header asks the server for an interim answer before the body is sent, which would
  // add a wait to the call.
  EXPECT_FALSE(seen[0].has_header("Expect"));
}

// The client has to be made once, outside the loop, because the connection is kept by the client.
// The calls run one after another, so a single connection is enough for all ten.
TEST(HttpClient, TenCallsInARowShareOneConnection) {
  FakeBackend backend;
  backend.reply("/functions/v1/ping", {});
  auto http = client();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(http->send(post(backend, "/functions/v1/ping")).has_value());
  EXPECT_EQ(backend.count("/functions/v1/ping"), 10u);
  EXPECT_EQ(backend.connections(), 1u);
}

// The 302 comes back as a normal answer and the caller decides what to do with it. The target is
// scripted as well, so a followed redirect would succeed and show up in its count.
TEST(HttpClient, NeverFollowsRedirects) {
  FakeBackend backend;
  backend.reply(
      "/functions/v1/moved",
      {.status = 302, .body = "", .headers = {{"Location", backend.base_url() + "/functions/v1/target"}}});
  backend.reply("/functions/v1/target", {});
  const auto answer = client()->send(post(backend, "/functions/v1/moved"));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(backend.count("/functions/v1/target"), 0u);
}

TEST(HttpClient, OtherMethodsCarryTheirBodies) {
  FakeBackend backend;
  backend.reply("/storage/v1/object/upload/sign/a/b", {.status = 200, .body = "stored"});
  auto http = client();
  // The body holds a zero byte, so its length is given: 4 bytes of %PDF, the zero and 5 more make
  // 10. Without the length the string would end after %PDF.
  HttpRequest put{.method = "PUT",
                  .url = backend.base_url() + "/storage/v1/object/upload/sign/a/b?token=t",
                  .headers = {{"Content-Type", "application/pdf"}},
                  .body = std::string("%PDF\0bytes", 10)};
  ASSERT_TRUE(http->send(put).has_value());
  // Has the same path without the query. The fake matches routes on the path alone, so both
  // requests get the one scripted reply.
  HttpRequest get{.method = "GET", .url = backend.base_url() + "/storage/v1/object/upload/sign/a/b"};
  const auto fetched = http->send(get);
  ASSERT_TRUE(fetched.has_value());
  EXPECT_EQ(fetched->body, "stored");

  const auto seen = backend.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].query, "token=t");
  EXPECT_EQ(seen[0].body, std::string("%PDF\0bytes", 10));
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_TRUE(seen[1].body.empty());
}

TEST(HttpClient, ReportsEachKindOfTransportFailure) {
  int closed_port = 0;
  {
    // Takes a free port and gives it up again at the end of the block, leaving a port number that
    // nothing should be listening on.
    FakeBackend gone;
    closed_port = gone.port();
  }
  FakeBackend backend;
  backend.reply("/functions/v1/drop", {.drop = true});
  backend.reply("/functions/v1/cut",
                {.body = R"({"long":"enough body to cut in half"})", .truncate_body = true});
  // Never answers while the test runs: only the time-out can end the call.
  backend.reply("/functions/v1/silent", {.delay = 1h});
  // The short time-out is only for the silent route; every other failure must show its own cause, however
  // slowly a busy machine gets there.
  auto quick = client(300ms);
  auto patient = client();

  // Holds the client by reference, so both clients must outlive the table.
  struct Case {
    std::string url;
    HttpTransport& http;
    std::string_view kind;
    bool while_reading_body;
  };
  // Only a failed connection counts as "connect"; a host name that can't be resolved is "other",
  // and .invalid is reserved so that it never resolves. The cut reply differs from the dropped one
  // in its flag alone: its status and headers had arrived and the body broke off.
  const Case cases[] = {
      {backend.base_url() + "/functions/v1/drop", *patient, "other", false},
      {backend.base_url() + "/functions/v1/cut", *patient, "other", true},
      {backend.base_url() + "/functions/v1/silent", *quick, "timeout", false},
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/functions/v1/x", *patient, "connect", false},
      {"http://example.invalid/functions/v1/x", *patient, "other", false},
  };
  for (const auto& c : cases) {
    HttpRequest request{.method = "POST", .url = c.url, .headers = {}, .body = "{}"};
    const auto answer = c.http.send(request);
    ASSERT_FALSE(answer.has_value()) << c.url;
    EXPECT_EQ(transport_error_kind(answer.error()), c.kind) << c.url << ": " << answer.error().detail;
    EXPECT_EQ(answer.error().while_reading_body, c.while_reading_body) << c.url;
  }
}

TEST(HttpClient, ReadsABodyOnlyUpToTheRequestsLimit) {
  FakeBackend backend;
  constexpr std::size_t kLimit = 64 * 1024;
  // Exactly 64 KiB, the largest body that must still be accepted.
  const std::string whole(kLimit, 'a');
  // Well past what the sockets between the two ends can buffer.
  const std::string large(1024 * kLimit, 'b');
  struct Case {
    const char* name;
    FakeReply reply;
    bool over;
  };
  // Each size is sent both ways because an announced length can be refused before reading, while a
  // streamed body shows its size only as it arrives. Going over the limit is not an error: the
  // status is kept, 500 in the third case, and the body comes back empty with the flag set.
  const Case cases[] = {
      {"at the limit, announced", {.body = whole}, false},
      {"at the limit, streamed", {.body = whole, .chunked = true}, false},
      {"past the limit, announced", {.status = 500, .body = large}, true},
      {"past the limit, streamed", {.body = large, .chunked = true}, true},
  };
  auto http = client();
  for (const auto& c : cases) {
    backend.reply("/functions/v1/big", c.reply);
    auto request = post(backend, "/functions/v1/big");
    request.max_body = kLimit;
    const auto answer = http->send(request);
    ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error().detail;
    EXPECT_EQ(answer->status, c.reply.status) << c.name;
    EXPECT_EQ(answer->body_over_limit, c.over) << c.name;
    EXPECT_EQ(answer->body, c.over ? "" : whole) << c.name;
  }
  // The bound is 64 KiB plus 16 MiB, a quarter of one large body. It leaves room for data already
  // in the socket buffers when the client hangs up, yet reading a whole 64 MiB body would break
  // it.
  EXPECT_LT(backend.body_bytes_sent(), kLimit + large.size() / 4) << "the stream was cut off, not drained";
  // The client stays usable after an aborted transfer.
  backend.reply("/functions/v1/big", {.body = "{}"});
  EXPECT_EQ(http->send(post(backend, "/functions/v1/big")).value().body, "{}");
}

// The first ping leaves an open connection for the next call to reuse. When that connection closes
// without an answer, the client can't know whether the server acted on the request, so it must
// report the failure and not send it again. Retrying is left to the caller.
TEST(HttpClient, SendsEachRequestAtMostOnceWhenAKeptConnectionCloses) {
  FakeBackend backend;
  backend.reply("/functions/v1/ping", {});
  backend.reply("/functions/v1/drop", {.drop = true});
  auto http = client();
  ASSERT_TRUE(http->send(post(backend, "/functions/v1/ping")).has_value());
  const auto answer = http->send(post(backend, "/functions/v1/drop"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(transport_error_kind(answer.error()), "other");
  EXPECT_FALSE(answer.error().while_reading_body);
  EXPECT_EQ(backend.count("/functions/v1/drop"), 1u);
  // The lost connection must not spoil the client: this call has to open a new one.
  EXPECT_TRUE(http->send(post(backend, "/functions/v1/ping")).has_value());
}

// A stop can arrive while a call is waiting or before it starts, and both must end in an error
// marked as stopped.
TEST(HttpClient, TheStopEndsATransferUnderWayAndKeepsANewOneFromGoingOut) {
  FakeBackend backend;
  backend.reply("/functions/v1/held", {.body = "{}", .delay = 1h});  // a long poll held by the server
  backend.reply("/functions/v1/echo", {.body = "{}"});
  auto http = client();
  std::stop_source stop;
  // Declared after everything the task refers to. If an assertion returns early, this future is
  // destroyed first and waits for the thread while the backend, the client and the stop source
  // still exist.
  auto held = std::async(std::launch::async,
                         [&] { return http->send(post(backend, "/functions/v1/held"), stop.get_token()); });
  // Waits until the server has the request, so the stop lands in the middle of the transfer and
  // not before it.
  ASSERT_TRUE(backend.wait_for_count("/functions/v1/held", 1, 10s));
  stop.request_stop();
  // Ten seconds is well short of the client's 45, so a call that ends in time was ended by the
  // stop and not by its own time-out.
  ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
  const auto ended = held.get();
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(ended.error().stopped);

  // The token is already stopped here, so the request must fail without reaching the server, as
  // the count of 0 confirms.
  const auto not_sent = http->send(post(backend, "/functions/v1/echo"), stop.get_token());
  ASSERT_FALSE(not_sent.has_value());
  EXPECT_TRUE(not_sent.error().stopped);
  EXPECT_EQ(backend.count("/functions/v1/echo"), 0u);
  // The client goes on serving calls without a stop.
  EXPECT_TRUE(http->send(post(backend, "/functions/v1/echo")).has_value());
}

// Three replies serve five calls: 500, 429 and 200 in turn, then 200 twice more. A script
// therefore never runs dry.
TEST(FakeBackend, PlaysScriptsInOrderThenRepeatsTheLastReply) {
  FakeBackend backend;
  backend.script("/rest/v1/rpc/skip_pick", {{.status = 500}, {.status = 429}, {.status = 200, .body = "[]"}});
  auto http = client();
  std::vector<int> statuses;
  for (int i = 0; i < 5; ++i) statuses.push_back(http->send(post(backend, "/rest/v1/rpc/skip_pick"))->status);
  EXPECT_EQ(statuses, (std::vector<int>{500, 429, 200, 200, 200}));
}

// A route without a script answers 404 with its own error code, so a forgotten script shows up as
// such in a failing test. Refused requests are counted too.
TEST(FakeBackend, RefusesUnscriptedRoutesAndUnknownPaths) {
  FakeBackend backend;
  auto http = client();
  const auto unscripted = http->send(post(backend, "/functions/v1/nothing"));
  ASSERT_TRUE(unscripted.has_value());
  EXPECT_EQ(unscripted->status, 404);
  EXPECT_NE(unscripted->body.find("E_FAKE_UNSCRIPTED"), std::string::npos);
  const auto unknown = http->send(post(backend, "/elsewhere"));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(backend.total_requests(), 2u);
}

TEST(FakeBackend, CountsAttemptsPerIdempotencyKeyAndServesHandlers) {
  FakeBackend backend;
  // A handler builds its reply from the request; this one returns the query, which arrives without
  // its question mark.
  backend.handle("/auth/v1/token", [](const fakes::FakeRequest& request) {
    return FakeReply{.status = 200, .body = request.query};
  });
  auto http = client();
  const auto token = http->send(post(backend, "/auth/v1/token?grant_type=refresh_token"));
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->body, "grant_type=refresh_token");

  backend.reply("/functions/v1/worker-receipt", {});
  // The key is read from the JSON body. The body that isn't JSON has no key but still counts as a
  // request, so the route sees 3 + 1 + 1 = 5.
  for (int i = 0; i < 3; ++i)
    http->send(post(backend, "/functions/v1/worker-receipt", R"({"idempotency_key":"k1"})"));
  http->send(post(backend, "/functions/v1/worker-receipt", R"({"idempotency_key":"k2"})"));
  http->send(post(backend, "/functions/v1/worker-receipt", "not json"));
  EXPECT_EQ(backend.attempts_for_key("k1"), 3u);
  EXPECT_EQ(backend.attempts_for_key("k2"), 1u);
  EXPECT_EQ(backend.attempts_for_key("k3"), 0u);
  EXPECT_TRUE(backend.wait_for_count("/functions/v1/worker-receipt", 5, 5'000ms));
  // No sixth request is coming, so the wait must give up and return false; the short limit keeps
  // the test quick.
  EXPECT_FALSE(backend.wait_for_count("/functions/v1/worker-receipt", 6, 1ms));
}

}  // namespace
}  // namespace ombrel::api
