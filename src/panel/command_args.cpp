#include "panel/command_args.hpp"

#include "core/crypto/secure_buffer.hpp"
#include "core/uuid/uuid.hpp"

namespace ombrel::panel {

CommandArgs::CommandArgs(std::string_view command, std::string_view arguments_json)
    : command_(command), text_(arguments_json) {
  json::Reader reader(text_.view());
  if (!reader.begin_object("a map")) return;
  std::map<std::string, std::pair<std::size_t, std::size_t>, std::less<>> values;
  for (;;) {
    std::string_view key;
    switch (reader.next_key(key)) {
      case json::Step::End:
        if (reader.finish()) values_ = std::move(values);
        return;
      case json::Step::Failed:
        return;
      case json::Step::Item:
        break;
    }
    std::string name(key);
    // The mark stands before the key's colon and any space; the slice is trimmed of both when read.
    const std::size_t start = reader.mark().offset;
    if (!reader.skip_value()) return;
    values.insert_or_assign(std::move(name), std::pair(start, reader.mark().offset));
  }
}

std::optional<std::string_view> CommandArgs::value_of(std::string_view key) const {
  const auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  std::string_view value =
      text_.view().substr(found->second.first, found->second.second - found->second.first);
  const auto begin = value.find_first_not_of(" \t\r\n:");
  return begin == std::string_view::npos ? std::string_view() : value.substr(begin);
}

std::expected<core::ZeroingString, std::string> CommandArgs::secret(std::string_view key) const {
  const auto value = value_of(key);
  if (!value) return std::unexpected(missing(key));
  // Read in place rather than through a returned std::string, whose moves leave copies of a short text
  // behind; a decoded string is never longer than its JSON, so the room reserved here is never regrown.
  std::string text;
  text.reserve(value->size());
  json::Reader reader(*value);
  if (reader.read_string(text) && reader.finish()) return core::ZeroingString(std::move(text));
  core::cleanse(text);
  return std::unexpected(invalid(key, reader.error().message));
}

std::expected<std::string, std::string> CommandArgs::uuid(std::string_view key) const {
  const auto value = value_of(key);
  if (!value) return std::unexpected(missing(key));
  json::Reader reader(*value);
  std::string_view text;
  if (!reader.read_string_view(text, "a UUID") || !reader.finish())
    return std::unexpected(invalid(key, reader.error().message));
  const auto parsed = core::Uuid::parse(text);
  if (!parsed)
    return std::unexpected(
        invalid(key, fmt::format("invalid value: {}, expected a UUID", json::describe_string(text))));
  return parsed->to_string();
}

std::string CommandArgs::missing(std::string_view key) const {
  return fmt::format("command {} missing required key {}", command_, key);
}

std::string CommandArgs::invalid(std::string_view key, std::string_view message) const {
  // The reader's position points into the argument's own text, which means nothing to the page.
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, message);
}

}  // namespace ombrel::panel
