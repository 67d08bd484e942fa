// A pick as the account's queue delivers it, the job inside it, and one résumé file of the kit.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace ombrel::records {

struct PullJob {
  std::string company;
  std::string title;
  std::string url;
  // The application system of the posting, as the backend names it.
  std::string ats;

  bool operator==(const PullJob&) const = default;
};

// One résumé file of the kit. Only id, name, version, sha256, format and chosen are read; the three
// derived fields always read as false / empty and are written from what the résumés code sets.
struct ResumeRendition {
  std::string id;
  std::string name;
  std::int64_t version = 0;
  // SHA-256 of the file's content, 64 lower-case hexadecimal digits.
  std::string sha256;
  std::string format;
  bool on_this_device = false;
  std::string sync_state;
  bool used_for_applications = false;
  bool chosen = false;

  bool operator==(const ResumeRendition&) const = default;
};

inline constexpr std::string_view kModeFill = "fill";
inline constexpr std::string_view kModeHandoff = "handoff";

struct PullPick {
  std::string pick_id;
  PullJob job;
  std::vector<std::string> approved_texts;
  std::vector<std::string> link_bank;
  // Identity values by name, kept and written in ascending key order.
  std::map<std::string, std::string> identity;
  // Answer bank by question key, written in no particular order.
  std::unordered_map<std::string, std::string> bank_by_key;
  std::int64_t record_version = 0;
  std::vector<ResumeRendition> resume_renditions;
  bool auto_mode = false;
  // "fill", or "handoff" for a pick handed to the person in a browser window.
  std::string mode = std::string(kModeFill);

  bool is_handoff() const { return mode == kModeHandoff; }
  bool operator==(const PullPick&) const = default;
};

}  // namespace ombrel::records
