#include "startup/panel_bridge.hpp"

#include "core/crypto/secure_buffer.hpp"
#include "core/encoding/utf8.hpp"
#include "core/log/log.hpp"
#include "panel/dispatch.hpp"
#include "panel/view_builder.hpp"

namespace ombrel::startup {
namespace {

// Replies may carry a password or the lock code; what the moves leave here is zeroed.
void deliver(const platform::InvokeReply& reply, panel::Reply outcome) {
  if (outcome) {
    reply.resolve(std::move(*outcome));
    core::cleanse(*outcome);
  } else {
    reply.reject(std::move(outcome.error()));
    core::cleanse(outcome.error());
  }
}

bool emit_view(const app::AppHandle& app, bool only_changed) {
  panel::PanelView view;
  {
    const auto state = app->worker_state->read();
    view = panel::build_view(*state);
  }
  std::string text = panel::write_view(view);
  // The bridge carries the payload as a string of the page's, which must be UTF-8; a view that holds
  // other bytes cannot reach the page. The next push carries the newer state anyway.
  if (!core::is_valid_utf8(text)) {
    log::debug(log::target::kLib, "could not push state to the panel: {}", "the view is not valid UTF-8");
    return false;
  }
  return app->pushed_view->with([&](std::string& last) {
    if (only_changed && text == last) return false;
    app->shell().emit(std::string(kStateEvent), text);
    last = std::move(text);
    return true;
  });
}

}  // namespace

void push_state(const app::AppHandle& app) { (void)emit_view(app, false); }

bool push_changed_state(const app::AppHandle& app) { return emit_view(app, true); }

bool invoke_handler(const app::AppHandle& app, const platform::InvokeRequest& request,
                    const platform::InvokeReply& reply) {
  const panel::Command* command = panel::find_command(request.command);
  if (command == nullptr) return false;
  // The arguments' text is zeroed when they go, here, once the body holds what it read.
  auto body = command->prepare(app, panel::CommandArgs(request.command, request.arguments_json));
  if (!body) {
    // A refusal may quote the refused value.
    reply.reject(std::move(body.error()));
    core::cleanse(body.error());
    return true;
  }
  if (command->runs == panel::Runs::Inline) {
    deliver(reply, (*body)());
    return true;
  }
  // A runtime that is stopping takes no task; the dropped reply then tells the page so.
  app->runtime().spawn_detached([reply, body = std::move(*body)]() mutable { deliver(reply, body()); });
  return true;
}

}  // namespace ombrel::startup
