// A workshop task: the account asks this computer, in a queue pull's "tasks" list, for the text of one of
// its résumé files (Text) or to take a rewritten document into the kit (File). The object's "kind" tells
// them apart ("workshop_text", "workshop_file"); other keys are ignored.
#pragma once

#include <string>
#include <variant>

#include "core/json/record.hpp"
#include "core/json/tagged.hpp"

namespace ombrel::records {

struct WorkshopText {
  std::string workshop_id;
  // SHA-256 of the résumé file whose text is wanted, as a kit row names it.
  std::string rendition_sha256;

  bool operator==(const WorkshopText&) const = default;
  static constexpr auto json_record() {
    return json::record("WorkshopText", json::required("workshop_id", &WorkshopText::workshop_id),
                        json::required("rendition_sha256", &WorkshopText::rendition_sha256));
  }
};

struct WorkshopFile {
  std::string workshop_id;

  bool operator==(const WorkshopFile&) const = default;
  static constexpr auto json_record() {
    return json::record("WorkshopFile", json::required("workshop_id", &WorkshopFile::workshop_id));
  }
};

using WorkshopTask = std::variant<WorkshopText, WorkshopFile>;

constexpr auto json_variant(json::tag<WorkshopTask>) {
  return json::tagged<WorkshopTask>("WorkshopTask", "kind", {"workshop_text", "workshop_file"});
}

// The id under which the task is in flight.
inline const std::string& workshop_id(const WorkshopTask& task) {
  return std::visit([](const auto& variant) -> const std::string& { return variant.workshop_id; }, task);
}

}  // namespace ombrel::records
