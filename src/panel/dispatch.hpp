// The command table of the panel page: the 43 commands the page may invoke, whether each runs at once on
// the main thread or as a task, and how each reads its arguments before its body runs.
//
//   const Command* command = find_command(request.command);   // nothing: "Command {} not found"
//   auto body = command->prepare(app, CommandArgs(request.command, request.arguments_json));
//   if (!body) reply.reject(body.error());                      // a missing or ill-typed argument
//   else deliver((*body)());                                    // inline, or on the command pool
//
// Names match exactly and case-sensitively. Nothing here logs a command's arguments or its reply.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "panel/command.hpp"

namespace ombrel::panel {

std::span<const Command> command_table();
const Command* find_command(std::string_view name);

}  // namespace ombrel::panel
