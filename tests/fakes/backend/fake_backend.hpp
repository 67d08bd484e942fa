// A fake of the hosted backend for tests: a real HTTP server on 127.0.0.1 with a random port.
//
// It answers every method under the backend's route families, the client's own list
// (api/backend_paths.hpp: api::edge_path(name), api::rpc_path(name), api::kAuthTokenPath, storage);
// the query is ignored for matching. Anything else gets 404 with an empty body.
//
// Usage:
//   ombrel::fakes::FakeBackend backend;                      // listening once constructed
//   backend.script("/functions/v1/worker-heartbeat",
//                  {{.status = 503}, {.status = 200, .body = R"({"commands":[]})"}});
//   api::ApiClient client = ...(backend.base_url())...;       // "http://127.0.0.1:<port>"
//   ... make calls ...
//   EXPECT_EQ(backend.count("/functions/v1/worker-heartbeat"), 2u);
//   EXPECT_EQ(backend.attempts_for_key(key), 2u);            // bodies carrying "idempotency_key"
//   EXPECT_EQ(backend.connections(), 1u);                    // TCP connections accepted so far
//
// Scripts: each route (an exact path, without the query) holds a list of replies, used one per
// request in order; once the list is down to its last reply, that reply answers every further
// request. A route without a script answers 404 with an error body whose code is
// "E_FAKE_UNSCRIPTED", so a forgotten script shows up as a refusal, never as success.
// `handle` installs a function instead, for replies computed from the request; it is called from
// the connection threads, possibly at once, so it must guard any state it keeps.
//
// A reply can be delayed (the delay ends early when the fake is destroyed), can drop the
// connection before any answer (the client sees a transport failure), can cut its body short
// after the status line and headers (the client sees an answer whose body never arrives in full),
// or can stream its body in chunks of unannounced length (`body_bytes_sent` tells how much of it
// went out before the client stopped reading).
//
// Every request is logged with method, path, query, headers and body, in arrival order.
// Waiting: `wait_for_count` blocks until a route has seen n requests or the deadline passes.
// Thread-safe; the server runs on its own threads, one per connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ombrel::fakes {

struct FakeReply {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  // Extra response headers, e.g. {"Location", "https://elsewhere.example/"}.
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::chrono::milliseconds delay{0};
  // Close the connection without writing any answer.
  bool drop = false;
  // Send the status line and headers announcing the whole body, then only half of it, and close.
  bool truncate_body = false;
  // Send the body in chunks without announcing its length, stopping when the client goes away.
  bool chunked = false;
};

struct FakeRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // after "?", empty when none
  // Header names as sent; lookups through `header` ignore letter case.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Serial number of the TCP connection that carried the request, from 1.
  std::uint64_t connection = 0;

  std::optional<std::string> header(std::string_view name) const;
  bool has_header(std::string_view name) const { return header(name).has_value(); }
};

using FakeHandler = std::function<FakeReply(const FakeRequest&)>;

class FakeBackend {
 public:
  // Starts listening on 127.0.0.1 with a port chosen by the system. Aborts the test program when
  // no port can be bound (nothing a test could do about it).
  FakeBackend();
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string base_url() const;

  // Replaces the route's script. `path` is the exact request path, e.g. "/rest/v1/rpc/skip_pick".
  void script(const std::string& path, std::vector<FakeReply> replies);
  void reply(const std::string& path, FakeReply reply) { script(path, {std::move(reply)}); }
  // Answers the route with a function of the request (replaces any script of the route).
  void handle(const std::string& path, FakeHandler handler);

  // The log, in arrival order.
  std::vector<FakeRequest> requests() const;
  std::vector<FakeRequest> requests_to(std::string_view path) const;
  std::size_t count(std::string_view path) const;
  std::size_t total_requests() const;
  // Requests whose JSON body carried this "idempotency_key" (string) at its top level.
  std::size_t attempts_for_key(std::string_view key) const;
  // TCP connections accepted since the start.
  std::size_t connections() const;
  // Bytes of chunked reply bodies written so far.
  std::size_t body_bytes_sent() const;
  // Blocks until `path` has seen at least n requests, or the deadline passes; true when it has.
  bool wait_for_count(std::string_view path, std::size_t n, std::chrono::milliseconds deadline) const;
  // Forgets the log (scripts and the connection count stay).
  void clear_log();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace ombrel::fakes
