// One entry of the command table, and the binding that reads a command's declared arguments and calls its
// body. A body is a function of the command file of its subject that takes the application and the
// arguments in their declared order; each row of the table names it with its arguments' keys and types:
//
//   // notice_commands.hpp
//   Reply notices_mark_read(const app::AppHandle& app, std::string_view id, bool read);
//   // dispatch.cpp, one row of the table
//   Command{"notices_mark_read", Runs::Task, prepare<notices_mark_read, UuidArg<"id">, Arg<"read", bool>>},
//
// The arguments are read in their order and the first refusal is the call's; the body runs only once
// every one is read. What the body returns is the reply: a Reply as it is, nothing (void) as null, a
// std::expected<void, std::string> as null or its error text, any other value written as JSON.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "app/app.hpp"
#include "core/crypto/zeroing_string.hpp"
#include "panel/command_args.hpp"
#include "panel/command_support.hpp"

namespace ombrel::panel {

enum class Runs : std::uint8_t { Inline, Task };

// A call's body with its arguments read.
using Body = std::move_only_function<Reply()>;
using Prepared = std::expected<Body, std::string>;
using Prepare = Prepared (*)(const app::AppHandle& app, const CommandArgs& args);

struct Command {
  std::string_view name;
  Runs runs;
  Prepare prepare;
};

// An argument's key, written in a row of the table.
template <std::size_t N>
struct Key {
  char text[N]{};
  consteval Key(const char (&key)[N]) { std::copy_n(key, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// A required argument of any type the JSON reader takes (a record too).
template <Key K, typename T>
struct Arg {
  using Value = T;
  static std::expected<T, std::string> read(const CommandArgs& args) { return args.required<T>(K.view()); }
};

template <Key K>
using TextArg = Arg<K, std::string>;

// Absent or null: nothing.
template <Key K, typename T>
struct OptionalArg {
  using Value = std::optional<T>;
  static std::expected<Value, std::string> read(const CommandArgs& args) {
    return args.optional<T>(K.view());
  }
};

// A UUID, given to the body in its lower-case hyphenated form.
template <Key K>
struct UuidArg {
  using Value = std::string;
  static std::expected<Value, std::string> read(const CommandArgs& args) { return args.uuid(K.view()); }
};

// A string that carries a secret: it stays in a zeroing holder from the read until the body is gone.
template <Key K>
struct SecretArg {
  using Value = core::ZeroingString;
  static std::expected<Value, std::string> read(const CommandArgs& args) { return args.secret(K.view()); }
};

namespace binding {

template <typename A>
bool read_into(const CommandArgs& args, std::optional<typename A::Value>& out, std::string& refusal) {
  auto value = A::read(args);
  if (!value) {
    refusal = std::move(value.error());
    return false;
  }
  out.emplace(std::move(*value));
  return true;
}

template <auto Run, typename... V>
Reply call(const app::AppHandle& app, V&&... values) {
  using Result = std::invoke_result_t<decltype(Run), const app::AppHandle&, V...>;
  if constexpr (std::is_void_v<Result>) {
    Run(app, std::forward<V>(values)...);
    return null_reply();
  } else if constexpr (std::is_same_v<Result, Reply>) {
    return Run(app, std::forward<V>(values)...);
  } else if constexpr (std::is_same_v<Result, std::expected<void, std::string>>) {
    const auto done = Run(app, std::forward<V>(values)...);
    if (!done) return error_reply(done.error());
    return null_reply();
  } else {
    return json_reply(Run(app, std::forward<V>(values)...));
  }
}

}  // namespace binding

// The entry's prepare function for the body `Run` and its declared arguments.
template <auto Run, typename... Args>
Prepared prepare(const app::AppHandle& app, const CommandArgs& args) {
  std::tuple<std::optional<typename Args::Value>...> values;
  std::string refusal;
  const bool read = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (binding::read_into<Args>(args, std::get<I>(values), refusal) && ...);
  }
  (std::index_sequence_for<Args...>{});
  if (!read) return std::unexpected(std::move(refusal));
  return Body([app, values = std::move(values)]() mutable {
    return std::apply([&](auto&... value) { return binding::call<Run>(app, std::move(*value)...); }, values);
  });
}

}  // namespace ombrel::panel
