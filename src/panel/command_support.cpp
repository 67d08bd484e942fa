/*
 * Builds the replies of panel commands and forwards their work to the app's state, runtime and
 * collaborators. A command takes a client or paired work out of the worker state before its call.
 * Should that call fail, the same paired work decides which error the page gets.
 */
#include "panel/command_support.hpp"

#include "worker/intake/needs_you_refresh.hpp"

namespace ombrel::panel {
namespace {

struct CodeReply {
  std::string code;
  static constexpr auto json_record() {
    return json::record("CodeReply", json::required("code", &CodeReply::code));
  }
};

}  // namespace

Reply code_reply(std::string_view code) { return json::write(CodeReply{std::string(code)}); }

std::string secret_reply(std::string_view key, std::string_view value) {
  // The 8 covers two braces, four quotes and the colon, with one to spare: a 4-byte key and a
  // 6-byte value reserve 68.
  std::string out;
  // An escaped byte takes at most six.
  out.reserve(6 * (key.size() + value.size()) + 8);
  json::Writer writer(out);
  writer.begin_object();
  writer.key(key);
  writer.string(value);
  writer.end_object();
  return out;
}

void push_state(const app::AppHandle& app) { app->collaborators().push_state(app); }

api::ApiClient copy_client(const app::AppHandle& app) { return app->worker_state->read()->api; }

worker::PairedWork begin_work(const app::AppHandle& app, std::string_view label) {
  return worker::PairedWork::begin(*app->worker_state, label);
}

Reply call_failed(const worker::PairedWork& work, const api::ApiError& error) {
  // Asked before the error's own code, which would otherwise report the cut call instead of the
  // ended pairing.
  if (!work.holds()) return error_reply(api::kDeviceTokenInvalid);
  return error_reply(error.code_text());
}

void spawn_task(const app::AppHandle& app, std::move_only_function<void()> job) {
  app->runtime().spawn_detached(std::move(job));
}

void refresh_needs_you(const app::AppHandle& app) { worker::refresh_needs_you(*app->worker_state); }

void refresh_needs_you(const worker::PairedWork& work) { worker::refresh_needs_you(work); }

}  // namespace ombrel::panel
