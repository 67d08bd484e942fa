// Serves the fake backend from a JSON scenario file, so the worker can be run against it by hand:
//
//   build/debug/tests/fake_backend scenario.json
//   -> prints "fake backend listening on http://127.0.0.1:<port>", then one line per request,
//      and serves until interrupted (Ctrl-C or SIGTERM).
//
// Scenario file:
//   {
//     "routes": {
//       "/functions/v1/worker-heartbeat": [{"status": 503}, {"status": 200, "body": {"commands": []}}],
//       "/rest/v1/rpc/needs_you_list": [{"body": [], "delay_ms": 1500}],
//       "/functions/v1/worker-queue": [{"drop": true}],
//       "/storage/v1/object/x": [{"body": "raw text", "content_type": "text/plain",
//                                 "headers": {"Cache-Control": "no-store"}, "truncate_body": false}]
//     }
//   }
// Each route plays its replies in order and then repeats the last one. A "body" that is a JSON
// string is sent as its text; any other JSON value is sent as compact JSON. Missing fields take
// the defaults of `fakes::FakeReply` (status 200, body {}).
#include "fakes/backend/fake_backend.hpp"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace {

std::optional<ombrel::fakes::FakeReply> read_reply(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  ombrel::fakes::FakeReply reply;
  reply.status = entry.value("status", 200);
  if (auto body = entry.find("body"); body != entry.end()) {
    reply.body = body->is_string() ? body->get<std::string>() : body->dump();
  }
  reply.content_type = entry.value("content_type", reply.content_type);
  reply.delay = std::chrono::milliseconds(entry.value("delay_ms", 0));
  reply.drop = entry.value("drop", false);
  reply.truncate_body = entry.value("truncate_body", false);
  if (auto headers = entry.find("headers"); headers != entry.end() && headers->is_object()) {
    for (const auto& [name, value] : headers->items()) {
      if (value.is_string()) reply.headers.emplace_back(name, value.get<std::string>());
    }
  }
  return reply;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <scenario.json>\n", argv[0]);
    return 2;
  }
  std::ifstream file(argv[1]);
  if (!file) {
    std::fprintf(stderr, "fake backend: cannot open %s\n", argv[1]);
    return 2;
  }
  const nlohmann::json scenario = nlohmann::json::parse(file, nullptr, /*allow_exceptions=*/false);
  if (!scenario.is_object() || !scenario.contains("routes") || !scenario["routes"].is_object()) {
    std::fprintf(stderr, "fake backend: %s is not a scenario (an object with \"routes\")\n", argv[1]);
    return 2;
  }

  // Block the stop signals before any thread starts, so only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  ombrel::fakes::FakeBackend backend;
  for (const auto& [path, entries] : scenario["routes"].items()) {
    std::vector<ombrel::fakes::FakeReply> replies;
    for (const auto& entry : entries.is_array() ? entries : nlohmann::json::array({entries})) {
      auto reply = read_reply(entry);
      if (!reply) {
        std::fprintf(stderr, "fake backend: a reply of %s is not an object\n", path.c_str());
        return 2;
      }
      replies.push_back(std::move(*reply));
    }
    struct Script {
      std::mutex mutex;
      std::vector<ombrel::fakes::FakeReply> replies;
      std::size_t next = 0;
    };
    auto script = std::make_shared<Script>();
    script->replies = std::move(replies);
    backend.handle(path, [script](const ombrel::fakes::FakeRequest& request) {
      std::scoped_lock lock(script->mutex);
      std::printf("%s %s%s%s (%zu bytes)\n", request.method.c_str(), request.path.c_str(),
                  request.query.empty() ? "" : "?", request.query.c_str(), request.body.size());
      std::fflush(stdout);
      if (script->replies.empty()) return ombrel::fakes::FakeReply{};
      const auto index = std::min(script->next++, script->replies.size() - 1);
      return script->replies[index];
    });
  }

  std::printf("fake backend listening on %s\n", backend.base_url().c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&stop_signals, &received);
  return 0;
}
