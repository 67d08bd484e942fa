// The strict JSON layer: read a document into a record, write a record compact or pretty.
//
// Declaring a record: list its fields once, in order (the order of writing and of the array form).
//
//   struct PullJob {
//     std::string company, title, url, ats;
//     static constexpr auto json_record() {
//       return json::record("PullJob", json::required("company", &PullJob::company),
//                           json::required("title", &PullJob::title), json::required("url", &PullJob::url),
//                           json::required("ats", &PullJob::ats));
//     }
//   };
//
//   struct HoldWindow {
//     std::int64_t window_seconds = 1200;  // a default lives in the member initialiser
//     std::optional<std::string> quote;    // std::optional: null means "no value"
//     std::optional<double> confidence;
//     static constexpr auto json_record() {
//       using json::defaulted, json::optional;
//       return json::record("HoldWindow", defaulted("window_seconds", &HoldWindow::window_seconds),
//                           optional("quote", &HoldWindow::quote),  // written as null when empty
//                           optional("confidence", &HoldWindow::confidence).omit_when_empty());
//     }
//   };
//
//   Field kinds: required (absent: "missing field"), defaulted (absent: keeps the starting value;
//   null refused unless the member is a std::optional), optional (std::optional member; absent or
//   null: no value), write_only (written, not read). A record declared elsewhere can instead be
//   described by a free function `constexpr auto json_record(json::tag<T>)` beside it.
//   A field may name its own codec for the member's value: json::required<Rfc3339>("at", &X::at).
//   Enums read and write by name: see json::enumeration in codec.hpp; records told apart by a tag
//   key: tagged.hpp; free-form values: free_value.hpp (nlohmann::json).
//
// Reading and writing:
//
//   std::expected<PullJob, json::Error> job = json::read<PullJob>(body);
//   if (!job) log::warn(target, "response did not match the contract: {}", job.error());
//   // "missing field `ats` at line 1 column 52"
//   Config config = json::read<Config>(text, config::defaults()).value_or(config::defaults());
//   std::string compact = json::write(*job);
//   std::string pretty = json::write_pretty(config);  // two spaces, no final line break
//
// The whole input must be one value with only whitespace around it; the first refusal ends the
// reading. Errors are results, never exceptions; writing never fails.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/codec.hpp"
#include "core/json/error.hpp"
#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "core/json/tagged.hpp"
#include "core/json/writer.hpp"

namespace ombrel::json {

// Reads the whole text as one T; fields that are absent and not required keep their values in
// `start`.
template <typename T>
std::expected<T, Error> read(std::string_view text, T start) {
  Reader reader(text);
  if (Codec<T>::read(reader, start) && reader.finish()) return start;
  return std::unexpected(reader.error());
}

template <typename T>
std::expected<T, Error> read(std::string_view text) {
  return read<T>(text, T{});
}

// Appends the value's JSON to `out`.
template <typename T>
void write_to(std::string& out, const T& value, Style style = Style::Compact) {
  Writer writer(out, style);
  Codec<T>::write(writer, value);
}

template <typename T>
std::string write(const T& value) {
  std::string out;
  write_to(out, value, Style::Compact);
  return out;
}

template <typename T>
std::string write_pretty(const T& value) {
  std::string out;
  write_to(out, value, Style::Pretty);
  return out;
}

}  // namespace ombrel::json
