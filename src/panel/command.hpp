// One entry of the command table and what a command's file needs to write its entry: a prepare function
// that reads the call's arguments and returns the body to run, or the refusal.
//
//   // portal_commands.hpp
//   Prepared prepare_portal_retry(const lib::AppHandle& app, const CommandArgs& args);
//   // portal_commands.cpp
//   Prepared prepare_portal_retry(const lib::AppHandle& app, const CommandArgs& args) {
//     auto host = args.required<std::string>("host");
//     if (!host) return std::unexpected(host.error());
//     return body([app, host = std::move(*host)] { return portal_retry(app, host); });
//   }
//   // dispatch.cpp, one line in the table
//   Command{"portal_retry", Runs::Task, prepare_portal_retry},
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "lib/app.hpp"
#include "panel/command_args.hpp"
#include "panel/command_support.hpp"

namespace ombrel::panel {

enum class Runs : std::uint8_t { Inline, Task };

// A call's body with its arguments read.
using Body = std::move_only_function<Reply()>;
using Prepared = std::expected<Body, std::string>;
using Prepare = Prepared (*)(const lib::AppHandle& app, const CommandArgs& args);

struct Command {
  std::string_view name;
  Runs runs;
  Prepare prepare;
};

template <typename F>
Prepared body(F f) {
  return Body(std::move(f));
}

// Reads every key in turn; the first refusal wins.
template <typename... T>
std::expected<std::tuple<T...>, std::string> read_all(
    const CommandArgs& args, const std::array<std::string_view, sizeof...(T)>& keys) {
  std::tuple<T...> values;
  std::string refusal;
  std::size_t index = 0;
  const auto read_one = [&]<typename U>(U& out) {
    if (!refusal.empty()) return;
    auto value = args.required<U>(keys[index++]);
    if (value) {
      out = std::move(*value);
    } else {
      refusal = std::move(value.error());
    }
  };
  std::apply([&](auto&... out) { (read_one(out), ...); }, values);
  if (!refusal.empty()) return std::unexpected(std::move(refusal));
  return values;
}

}  // namespace ombrel::panel
