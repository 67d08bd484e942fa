#include "panel/command_args.hpp"

namespace ombrel::panel {

CommandArgs::CommandArgs(std::string_view command, std::string arguments_json)
    : command_(command), text_(std::move(arguments_json)) {
  json::Reader reader(text_);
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
      std::string_view(text_).substr(found->second.first, found->second.second - found->second.first);
  const auto begin = value.find_first_not_of(" \t\r\n:");
  return begin == std::string_view::npos ? std::string_view() : value.substr(begin);
}

std::string CommandArgs::invalid(std::string_view key, const json::Error& error) const {
  // The reader's position points into the argument's own text, which means nothing to the page.
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, error.message);
}

}  // namespace ombrel::panel
