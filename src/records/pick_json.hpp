// The JSON forms of the pick records. Include this to read or write a PullPick, PullJob or
// ResumeRendition with the JSON layer (json::Codec<PullPick> and friends).
//
// Reading: keys in any order, unknown keys skipped, a repeated or missing required key refuses the whole
// value, null is refused everywhere, and the array form holds the read fields in declared order.
// A rendition reads six keys; its written form always carries all nine.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/error.hpp"
#include "core/json/record.hpp"
#include "records/pick.hpp"

namespace ombrel::records {

constexpr auto json_record(json::tag<PullJob>) {
  return json::record("PullJob", json::required("company", &PullJob::company),
                      json::required("title", &PullJob::title), json::required("url", &PullJob::url),
                      json::required("ats", &PullJob::ats));
}

constexpr auto json_record(json::tag<ResumeRendition>) {
  return json::record(
      "ResumeRendition", json::required("id", &ResumeRendition::id),
      json::required("name", &ResumeRendition::name), json::required("version", &ResumeRendition::version),
      json::required("sha256", &ResumeRendition::sha256), json::defaulted("format", &ResumeRendition::format),
      json::write_only("on_this_device", &ResumeRendition::on_this_device),
      json::write_only("sync_state", &ResumeRendition::sync_state),
      json::write_only("used_for_applications", &ResumeRendition::used_for_applications),
      json::defaulted("chosen", &ResumeRendition::chosen));
}

constexpr auto json_record(json::tag<PullPick>) {
  return json::record(
      "PullPick", json::required("pick_id", &PullPick::pick_id), json::required("job", &PullPick::job),
      json::defaulted("approved_texts", &PullPick::approved_texts),
      json::defaulted("link_bank", &PullPick::link_bank), json::defaulted("identity", &PullPick::identity),
      json::defaulted("bank_by_key", &PullPick::bank_by_key),
      json::defaulted("record_version", &PullPick::record_version),
      json::defaulted("resume_renditions", &PullPick::resume_renditions),
      json::defaulted("auto_mode", &PullPick::auto_mode), json::defaulted("mode", &PullPick::mode));
}

// One whole document holding a pick; the error names what failed and where.
std::expected<PullPick, json::Error> read_pull_pick(std::string_view text);
// Compact, keys in declared order (identity in ascending key order).
std::string write_pull_pick(const PullPick& pick);

// A JSON array of renditions (resumes.json and the account's kit list).
std::expected<std::vector<ResumeRendition>, json::Error> read_resume_kit(std::string_view text);
std::string write_resume_kit(const std::vector<ResumeRendition>& kit);

}  // namespace ombrel::records
