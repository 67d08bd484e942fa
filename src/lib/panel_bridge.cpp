/*
 * Connects the panel's page with the application: state goes out as an event, and commands come in
 * and are answered through a reply. A command is looked up, prepared with its arguments, then run
 * on the spot or as a detached task.
 */
#include "lib/panel_bridge.hpp"

#include "panel/dispatch.hpp"
#include "panel/view_builder.hpp"

namespace ombrel::lib {
namespace {

void deliver(const platform::InvokeReply& reply, panel::Reply outcome) {
  if (outcome) {
    reply.resolve(std::move(*outcome));
  } else {
    reply.reject(std::move(outcome.error()));
  }
}

}  // namespace

void push_state(const AppHandle& app) {
  // Declared outside the block so that the read access ends before the view is written out and
  // emitted.
  panel::PanelView view;
  {
    const auto state = app->worker_state->read();
    view = panel::build_view(*state);
  }
  app->shell().emit(std::string(kStateEvent), panel::write_view(view));
}

bool invoke_handler(const AppHandle& app, const platform::InvokeRequest& request,
                    const platform::InvokeReply& reply) {
  const panel::Command* command = panel::find_command(request.command);
  // False leaves the reply untouched; once a command is found the result is true, even if its
  // arguments are rejected.
  if (command == nullptr) return false;
  auto body = command->prepare(app, panel::CommandArgs(request.command, request.arguments_json));
  if (!body) {
    reply.reject(std::move(body.error()));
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

}  // namespace ombrel::lib
