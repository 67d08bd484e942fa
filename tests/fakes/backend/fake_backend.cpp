/*
 * Serves scripted or computed HTTP replies from an httplib server and logs what arrived. The
 * constructor binds a port and starts a listener thread; requests end up in Impl::serve, which
 * builds a FakeRequest, records it, checks its path against the backend's routes, picks a reply
 * and sends it whole, cut short, chunked or not at all. One mutex guards the routes, the log and
 * the stop flag, and one condition variable wakes both waiting tests and delayed replies. The
 * query methods read the log under that mutex.
 */
#include "fakes/backend/fake_backend.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "api/backend_paths.hpp"
#include "fakes/backend/connection_server.hpp"

namespace ombrel::fakes {

namespace {

// The size check comes first because std::equal reads b for as long as a is. The casts matter too:
// std::tolower is undefined for a negative char.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

FakeReply unscripted(const std::string& path) {
  nlohmann::json body = {{"error", {{"code", "E_FAKE_UNSCRIPTED"}, {"message", "no script for " + path}}}};
  return FakeReply{.status = 404, .body = body.dump()};
}

}  // namespace

std::optional<std::string> FakeRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equal_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

struct FakeBackend::Impl {
  struct Route {
    std::vector<FakeReply> replies;
    std::size_t next = 0;
    FakeHandler handler;
  };

  ConnectionServer server;
  std::thread listener;
  std::atomic<std::size_t> body_bytes_sent{0};

  // Guards stopping, routes and log; body_bytes_sent is atomic instead, as connection threads add
  // to it without the lock.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  std::map<std::string, Route, std::less<>> routes;
  std::vector<FakeRequest> log;

  FakeReply next_reply(const FakeRequest& request) {
    FakeHandler handler;
    {
      std::scoped_lock lock(mutex);
      auto it = routes.find(request.path);
      if (it == routes.end()) return unscripted(request.path);
      Route& route = it->second;
      if (!route.handler) {
        if (route.replies.empty()) return unscripted(request.path);
        // With two replies, next goes 0, 1, 2 and stays there, so the indexes are 0, 1, 1, 1: the
        // last reply repeats.
        const std::size_t index = std::min(route.next, route.replies.size() - 1);
        if (route.next < route.replies.size()) ++route.next;
        return route.replies[index];
      }
      // Copied so that it runs after the lock is released: a handler may then call count() or
      // script() on this fake, which would otherwise deadlock on the mutex, and a slow handler
      // doesn't hold up other connections.
      handler = route.handler;
    }
    return handler(request);
  }

  void record(const FakeRequest& request) {
    {
      std::scoped_lock lock(mutex);
      log.push_back(request);
    }
    changed.notify_all();
  }

  // Waits out a reply's delay; cut short when the fake is being destroyed.
  void wait_delay(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex);
    // Each recorded request wakes this wait as well; the predicate looks at stopping alone, so it
    // goes back to sleep for the time that remains. The mutex is free meanwhile.
    changed.wait_for(lock, delay, [this] { return stopping; });
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    FakeRequest request;
    request.method = req.method;
    const auto question = req.target.find('?');
    request.path = req.path;
    if (question != std::string::npos) request.query = req.target.substr(question + 1);
    for (const auto& [name, value] : req.headers) {
      // httplib adds the connection's addresses as pseudo headers; they were not sent.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
        continue;
      request.headers.emplace_back(name, value);
    }
    request.body = req.body;
    request.connection = ConnectionServer::serving_connection();
    // Logged before the route check and any delay, so refused paths count too and wait_for_count
    // can return while the reply is still held back.
    record(request);

    if (!api::is_backend_route(request.path)) {
      res.status = 404;
      return;
    }
    FakeReply reply = next_reply(request);
    if (reply.delay.count() > 0) wait_delay(reply.delay);
    if (reply.drop) {
      ConnectionServer::drop_serving_connection();
      res.status = 500;
      return;
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (reply.truncate_body) {
      // The provider runs after serve has returned, so it shares ownership of the body. An empty
      // body becomes 64 spaces, of which 32 go out, since half of nothing would leave no cut to
      // see.
      auto body = std::make_shared<std::string>(reply.body.empty() ? std::string(64, ' ') : reply.body);
      res.set_content_provider(body->size(), reply.content_type,
                               [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset == 0) sink.write(body->data(), body->size() / 2);
                                 return false;
                               });
      return;
    }
    if (reply.chunked) {
      auto body = std::make_shared<std::string>(std::move(reply.body));
      res.set_chunked_content_provider(
          reply.content_type, [this, body](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= body->size()) {
              sink.done();
              return true;
            }
            // A body of 100000 bytes goes out as 65536 and then 34464; the next call has offset
            // 100000 and ends the stream. Bytes count only once their write succeeded.
            const std::size_t piece = std::min<std::size_t>(64 * 1024, body->size() - offset);
            if (!sink.write(body->data() + offset, piece)) return false;
            body_bytes_sent += piece;
            return true;
          });
      return;
    }
    res.set_content(reply.body, reply.content_type);
  }
};

FakeBackend::FakeBackend() : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  // Keep connections open between requests as a real server does, so reuse can be observed.
  impl.server.set_keep_alive_max_count(100000);
  impl.server.set_keep_alive_timeout(60);
  impl.server.set_tcp_nodelay(true);
  auto serve = [&impl](const httplib::Request& req, httplib::Response& res) { impl.serve(req, res); };
  impl.server.Get(".*", serve);
  impl.server.Post(".*", serve);
  impl.server.Put(".*", serve);
  impl.server.Patch(".*", serve);
  impl.server.Delete(".*", serve);
  impl.server.Options(".*", serve);

  port_ = impl.server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    std::fprintf(stderr, "fake backend: could not bind a port on 127.0.0.1\n");
    std::abort();
  }
  impl.listener = std::thread([&impl] { impl.server.listen_after_bind(); });
  // The port is bound already, so clients can connect; wait only so that stop() cannot come
  // before the accept loop has started (it would then never end).
  while (!impl.server.is_running()) std::this_thread::yield();
}

FakeBackend::~FakeBackend() {
  {
    // Set under the lock so that a delayed reply can't check the flag, miss the notify and then
    // sleep out its whole delay.
    std::scoped_lock lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->server.stop();
  impl_->server.close_connections();
  // The thread uses Impl, so it must end before impl_ is destroyed; destroying a joinable
  // std::thread would also terminate the program.
  if (impl_->listener.joinable()) impl_->listener.join();
}

std::string FakeBackend::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeBackend::script(const std::string& path, std::vector<FakeReply> replies) {
  std::scoped_lock lock(impl_->mutex);
  // Assigning a whole Route also drops a handler and restarts the list at its first reply. An
  // empty list counts as no script.
  impl_->routes[path] = Impl::Route{std::move(replies), 0, {}};
}

void FakeBackend::handle(const std::string& path, FakeHandler handler) {
  std::scoped_lock lock(impl_->mutex);
  impl_->routes[path] = Impl::Route{{}, 0, std::move(handler)};
}

std::vector<FakeRequest> FakeBackend::requests() const {
  std::scoped_lock lock(impl_->mutex);
  return impl_->log;
}

std::vector<FakeRequest> FakeBackend::requests_to(std::string_view path) const {
  std::scoped_lock lock(impl_->mutex);
  std::vector<FakeRequest> matching;
  for (const auto& request : impl_->log) {
    if (request.path == path) matching.push_back(request);
  }
  return matching;
}

std::size_t FakeBackend::count(std::string_view path) const {
  std::scoped_lock lock(impl_->mutex);
  return static_cast<std::size_t>(std::count_if(impl_->log.begin(), impl_->log.end(),
                                                [&](const FakeRequest& r) { return r.path == path; }));
}

std::size_t FakeBackend::total_requests() const {
  std::scoped_lock lock(impl_->mutex);
  return impl_->log.size();
}

std::size_t FakeBackend::attempts_for_key(std::string_view key) const {
  std::scoped_lock lock(impl_->mutex);
  std::size_t attempts = 0;
  for (const auto& request : impl_->log) {
    // A body that isn't JSON parses to a discarded value instead of throwing, and is_object() then
    // skips it.
    const auto body = nlohmann::json::parse(request.body, nullptr, /*allow_exceptions=*/false);
    if (!body.is_object()) continue;
    const auto it = body.find("idempotency_key");
    if (it != body.end() && it->is_string() && it->get<std::string>() == key) ++attempts;
  }
  return attempts;
}

std::size_t FakeBackend::body_bytes_sent() const { return impl_->body_bytes_sent.load(); }

std::size_t FakeBackend::connections() const { return impl_->server.accepted(); }

bool FakeBackend::wait_for_count(std::string_view path, std::size_t n,
                                 std::chrono::milliseconds deadline) const {
  std::unique_lock lock(impl_->mutex);
  // Requests logged before the call count too, so an n already reached returns at once. The count
  // comes from the log, so clear_log() starts it again from zero.
  return impl_->changed.wait_for(lock, deadline, [&] {
    return static_cast<std::size_t>(std::count_if(impl_->log.begin(), impl_->log.end(),
                                                  [&](const FakeRequest& r) { return r.path == path; })) >= n;
  });
}

void FakeBackend::clear_log() {
  std::scoped_lock lock(impl_->mutex);
  impl_->log.clear();
}

}  // namespace ombrel::fakes
