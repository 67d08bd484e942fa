// The arguments of one command call, read by key before the command's body runs. A call whose argument
// is missing or of the wrong type is refused with the window shell's texts and nothing runs:
//
//   "command {command} missing required key {key}"
//   "invalid args `{key}` for command `{command}`: {the reader's message}"
//
// The texts may quote the refused value, and arguments carry passwords and codes: neither a refusal nor
// an argument is ever logged, and the call's text is zeroed when the arguments go, read or refused.
//
//   auto args = CommandArgs(request.command, request.arguments_json);
//   auto paused = args.required<bool>("paused");        // "invalid type: string \"x\", expected a boolean"
//   auto question = args.optional<std::string>("questionId");   // absent or null: nothing
//   auto code = args.secret("code");                    // a string that is zeroed when it goes
//   auto id = args.uuid("id");                          // lower-case hyphenated; "… expected a UUID"
#pragma once

#include <fmt/format.h>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto/zeroing_string.hpp"
#include "core/json/json.hpp"

namespace ombrel::panel {

class CommandArgs {
 public:
  // `arguments_json` is the call's JSON object; anything else reads as an object without keys.
  CommandArgs(std::string_view command, std::string_view arguments_json);

  const std::string& command() const { return command_; }

  template <typename T>
  std::expected<T, std::string> required(std::string_view key) const {
    const auto value = value_of(key);
    if (!value) return std::unexpected(missing(key));
    auto read = json::read<T>(*value);
    if (!read) return std::unexpected(invalid(key, read.error().message));
    return std::move(*read);
  }

  // Absent or null: nothing.
  template <typename T>
  std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
    const auto value = value_of(key);
    if (!value) return std::optional<T>();
    auto read = json::read<std::optional<T>>(*value);
    if (!read) return std::unexpected(invalid(key, read.error().message));
    return std::move(*read);
  }

  // A required string argument that carries a secret.
  std::expected<core::ZeroingString, std::string> secret(std::string_view key) const;

  // A required UUID argument in any form the UUID reader takes (hyphenated, 32 digits, braced or
  // "urn:uuid:", digits in either case), given back in its lower-case hyphenated form.
  std::expected<std::string, std::string> uuid(std::string_view key) const;

 private:
  std::optional<std::string_view> value_of(std::string_view key) const;
  std::string missing(std::string_view key) const;
  std::string invalid(std::string_view key, std::string_view message) const;

  std::string command_;
  core::ZeroingString text_;
  // Each key's value as a slice of `text_` (a key given twice keeps its later value).
  std::map<std::string, std::pair<std::size_t, std::size_t>, std::less<>> values_;
};

}  // namespace ombrel::panel
