// A park: why a run stopped for the person, and the open questions it stopped at. The engine reports it
// in a run's outcome and the backend's park call sends it on, so the record sits below both.
//
// Its JSON form is the engine's: the first question's keys stand flat in the park beside the reason,
// further questions are objects of their own. Every key but the reason (and a further question's text)
// may be absent or null.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json/free_value.hpp"
#include "core/json/record.hpp"

namespace ombrel::records {

// One answer choice.
struct ParkOption {
  std::string value;
  std::string label;

  bool operator==(const ParkOption&) const = default;

  static constexpr auto json_record() {
    return json::record("ParkOption", json::required("value", &ParkOption::value),
                        json::required("label", &ParkOption::label));
  }
};

// An open question. A park's first question may come without a text; a further one always has one.
struct ParkQuestion {
  std::optional<std::string> question_text;
  std::optional<std::string> question_key;
  std::optional<std::string> field_label;
  std::optional<std::string> kind;
  std::optional<std::vector<ParkOption>> options;
  std::optional<bool> options_truncated;
  std::optional<bool> required;
  std::optional<bool> essay;
  std::optional<std::uint32_t> max_length;

  bool operator==(const ParkQuestion&) const = default;

  // The form of a further question.
  static constexpr auto json_record() {
    using json::optional;
    using R = ParkQuestion;
    return json::record("ParkQuestion", json::required("question_text", &R::question_text).refuse_null(),
                        optional("question_key", &R::question_key), optional("field_label", &R::field_label),
                        optional("kind", &R::kind), optional("options", &R::options),
                        optional("options_truncated", &R::options_truncated),
                        optional("required", &R::required), optional("essay", &R::essay),
                        optional("max_length", &R::max_length));
  }
};

// Reads and writes one key of a park's first question as a key of the park itself.
template <auto Key>
struct FlatQuestionKey {
  using Value = std::remove_cvref_t<decltype(std::declval<ParkQuestion&>().*Key)>;
  static bool read(json::Reader& in, ParkQuestion& question) {
    return json::Codec<Value>::read(in, question.*Key);
  }
  static void write(json::Writer& out, const ParkQuestion& question) {
    json::Codec<Value>::write(out, question.*Key);
  }
};

// Why and where the run stopped for a person.
struct ParkInfo {
  std::string park_reason;
  std::optional<std::string> blocked_reason;
  ParkQuestion question;
  std::optional<std::uint8_t> tier;
  std::optional<nlohmann::json> draft;  // JSON null counts as none
  std::vector<ParkQuestion> extra_questions;

  bool operator==(const ParkInfo&) const = default;

  static constexpr auto json_record() {
    using json::defaulted, json::optional;
    using R = ParkInfo;
    using Q = ParkQuestion;
    // The question's keys start out empty in a new park, so keeping their start when absent leaves them
    // empty, as an absent optional key would.
    return json::record("ParkInfo", json::required("park_reason", &R::park_reason),
                        optional("blocked_reason", &R::blocked_reason),
                        defaulted<FlatQuestionKey<&Q::question_text>>("question_text", &R::question),
                        defaulted<FlatQuestionKey<&Q::question_key>>("question_key", &R::question),
                        defaulted<FlatQuestionKey<&Q::field_label>>("field_label", &R::question),
                        defaulted<FlatQuestionKey<&Q::kind>>("kind", &R::question),
                        defaulted<FlatQuestionKey<&Q::options>>("options", &R::question),
                        defaulted<FlatQuestionKey<&Q::options_truncated>>("options_truncated", &R::question),
                        defaulted<FlatQuestionKey<&Q::required>>("required", &R::question),
                        defaulted<FlatQuestionKey<&Q::essay>>("essay", &R::question),
                        defaulted<FlatQuestionKey<&Q::max_length>>("max_length", &R::question),
                        optional("tier", &R::tier), optional("draft", &R::draft),
                        defaulted("extra_questions", &R::extra_questions));
  }
};

}  // namespace ombrel::records
