#include "panel/needs_you_view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/encoding/utf8.hpp"
#include "core/time/rfc3339.hpp"
#include "panel/texts.hpp"
#include "panel/view_builder.hpp"
#include "portal/host.hpp"
#include "worker/files/files.hpp"
#include "worker/resumes/kit.hpp"
#include "worker/runner/park_reason.hpp"

namespace ombrel::panel {
namespace {

using worker::park_reason::kAccountWall;
using worker::park_reason::kNeedsAnswer;
using worker::park_reason::kResumeMissing;
constexpr std::string_view kNoResumeHere = "No resume on this computer yet.";
constexpr std::string_view kResumeFound = "Resume found. Trying again on the next run.";
constexpr std::string_view kSomethingWrong = "Something went wrong on our end";
// Chip labels this long or longer make a choice question a drop-down list.
constexpr std::size_t kChipLabelLimit = 29;
constexpr std::size_t kMostChips = 4;

// The open hand-offs and queued picks by pick id, made at most once per build: a card looks its pick up
// in them, so a long list does not cost a pass over the queue per row. The queue's index is made only when
// a handed-off row asks.
class PickIndex {
 public:
  explicit PickIndex(const worker::WorkerState& state) : state_(state) {
    handoffs_.reserve(state.handoff.entries.size());
    // The first entry of a pick is the one a card shows.
    for (const auto& entry : state.handoff.entries) handoffs_.try_emplace(entry.pick_id, &entry);
  }

  const worker::HandoffEntry* open_handoff(std::string_view pick_id) const {
    const auto found = handoffs_.find(pick_id);
    return found == handoffs_.end() ? nullptr : found->second;
  }
  bool in_queue(std::string_view pick_id) {
    if (!queued_) {
      queued_.emplace();
      queued_->reserve(state_.jobs.queue.size());
      for (const auto& queued : state_.jobs.queue) queued_->insert(queued.pick.pick_id);
    }
    return queued_->contains(pick_id);
  }

 private:
  const worker::WorkerState& state_;
  std::unordered_map<std::string_view, const worker::HandoffEntry*> handoffs_;
  std::optional<std::unordered_set<std::string_view>> queued_;
};

bool free_slot(const worker::WorkerState& state) {
  return state.jobs.free_slot && state.jobs.free_slot->load();
}

std::optional<std::string> account_wall_host(const api::NeedsYouRow& row) {
  if (row.portal_host) {
    if (auto normalised = portal::normalize_host(*row.portal_host); normalised == row.portal_host)
      return normalised;
  }
  return portal::normalize_host(row.url);
}

// Whether a usable résumé is on this computer, from the digests the build's scan of the folder found (a
// file is not hashed again here); asked at most once per build, and only when a row needs it.
class ResumeOnDisk {
 public:
  ResumeOnDisk(const worker::WorkerState& state, const ResumeScan& scan) : state_(state), scan_(scan) {}
  bool operator()() {
    if (!answer_) {
      answer_ = worker::kit_resume_among(
          state_.resumes.kit, [&](const std::string& sha256) { return scan_.by_sha256.contains(sha256); });
    }
    return *answer_;
  }

 private:
  const worker::WorkerState& state_;
  const ResumeScan& scan_;
  std::optional<bool> answer_;
};

// Fills `card`, new, in its place in the view.
void fill_card(NeedsYouCard& card, const worker::WorkerState& state, PickIndex& index,
               const api::NeedsYouRow& row, core::WallTime now, ResumeOnDisk& resume_on_disk) {
  card.pick_id = row.pick_id;
  card.role = row.title;
  card.company = row.company;
  card.kind = row.kind;
  card.question_id = row.question_id;
  card.question_text = row.question_text;

  const bool resume_missing = row.park_reason == kResumeMissing;
  card.handed_off = row.handed_off.value_or(row.reason_text == "Opening on your Mac" ||
                                            row.reason_text == "Opening on your computer");
  const worker::HandoffEntry* handoff = index.open_handoff(row.pick_id);
  card.show_it = handoff && handoff->hold_id;
  const bool no_resume_here = resume_missing && !resume_on_disk();

  if (no_resume_here) {
    card.reason_text = kNoResumeHere;
  } else if (card.handed_off) {
    if (index.in_queue(row.pick_id)) {
      card.reason_text = status_line(state, row.pick_id);
    } else if (!handoff) {
      card.reason_text = free_slot(state) ? kOpeningHere : kWaitingForBrowser;
    } else {
      card.reason_text = kReadyHere;
    }
  } else if (resume_missing) {
    card.reason_text = kResumeFound;
  } else if (!row.reason_text) {
    card.reason_text = kSomethingWrong;
  } else {
    card.reason_text = *row.reason_text;
  }

  if (card.handed_off) card.original_reason_text = row.original_reason_text;
  card.needs_resume = no_resume_here;
  if (row.parked_at) {
    if (auto parked = core::parse_rfc3339(*row.parked_at))
      card.parked_ago =
          ago_text(now, core::WallTime(std::chrono::time_point_cast<core::WallTime::duration>(*parked)));
  }
  if (row.options) card.options = *row.options;
  card.kind_chip = kind_chip(row.kind, card.options.size());
  card.answer_layout = answer_layout(row.park_reason, card.handed_off, row.kind, card.options);
  card.account_wall = row.park_reason == kAccountWall;
  if (card.account_wall) card.portal_host = account_wall_host(row);
}

// Adds a card for a hand-off the list does not hold.
NeedsYouCard& add_handoff_card(std::vector<NeedsYouCard>& cards, const std::string& pick_id,
                               const std::string& role, const std::string& company) {
  NeedsYouCard& card = cards.emplace_back();
  card.pick_id = pick_id;
  card.role = role;
  card.company = company;
  card.handed_off = true;
  card.answer_layout = AnswerLayout::None;
  return card;
}

}  // namespace

std::optional<std::string> kind_chip(const std::optional<std::string>& kind, std::size_t option_count) {
  if (!kind) return std::nullopt;
  if (*kind == "text") return "Type an answer";
  if (*kind == "date") return "Pick a date";
  if (*kind == "file") return "Attach a file";
  if (*kind == "boolean") return "Yes or no";
  if (*kind == "multi_select") return "Pick any";
  if (*kind == "single_select")
    return option_count > 0 ? fmt::format("Pick one of {}", option_count) : "Pick one";
  return std::nullopt;
}

AnswerLayout answer_layout(const std::optional<std::string>& park_reason, bool handed_off,
                           const std::optional<std::string>& kind, const std::vector<ParkOption>& options) {
  if (park_reason != kNeedsAnswer || handed_off) return AnswerLayout::None;
  if (!kind) return AnswerLayout::Text;
  if (*kind == "file") return AnswerLayout::None;
  if (*kind == "date") return AnswerLayout::Date;
  if (*kind == "boolean") return AnswerLayout::YesNo;
  if (*kind == "multi_select") return options.empty() ? AnswerLayout::Text : AnswerLayout::Multi;
  if (*kind == "single_select") {
    if (options.empty()) return AnswerLayout::Text;
    const bool short_labels = std::all_of(options.begin(), options.end(), [](const ParkOption& option) {
      return core::count_code_points(option.label) < kChipLabelLimit;
    });
    return options.size() <= kMostChips && short_labels ? AnswerLayout::Chips : AnswerLayout::Select;
  }
  return AnswerLayout::Text;
}

std::string status_line(const worker::WorkerState& state, std::string_view pick_id) {
  const bool filling_here = state.card.pick_id == pick_id && state.run.stage > worker::WorkStage::Idle;
  const bool handoff_fill = state.handoff.fill && state.handoff.fill->pick_id == pick_id;
  if (filling_here || handoff_fill) return std::string(kHandoffFillNote);
  if (state.handoff.waiting_for_browser.contains(std::string(pick_id)))
    return std::string(kWaitingForBrowser);
  return std::string(free_slot(state) ? kOpeningHere : kWaitingForBrowser);
}

NeedsYouView needs_you_view(const worker::WorkerState& state, const ResumeScan& scan, core::WallTime now) {
  PickIndex index(state);
  ResumeOnDisk resume_on_disk(state, scan);
  std::size_t queued_handoffs = 0;
  for (const auto& queued : state.jobs.queue) queued_handoffs += queued.pick.is_handoff() ? 1 : 0;
  const std::size_t most = state.handoff.entries.size() + state.needs.rows.size() + queued_handoffs;

  // Each card is built in its place, and only for the first listing of its pick, which stands. A pick of
  // the list has its card among the rows; the open hand-offs and queued hand-off picks, few, only where
  // the list does not have them.
  NeedsYouView view;
  view.rows.reserve(most);
  const auto& rows = state.needs.rows;
  std::unordered_set<std::string_view> listed;
  listed.reserve(rows.size());
  std::vector<bool> first_of_pick(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) first_of_pick[i] = listed.insert(rows[i].pick_id).second;
  std::unordered_set<std::string_view> others;
  others.reserve(state.handoff.entries.size() + queued_handoffs);
  const auto unlisted = [&](std::string_view pick_id) {
    return !listed.contains(pick_id) && others.insert(pick_id).second;
  };

  for (const auto& entry : state.handoff.entries) {
    if (!unlisted(entry.pick_id)) continue;
    NeedsYouCard& card = add_handoff_card(view.rows, entry.pick_id, entry.title, entry.company);
    card.reason_text = kReadyHere;
    card.show_it = entry.hold_id.has_value();
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (first_of_pick[i]) fill_card(view.rows.emplace_back(), state, index, rows[i], now, resume_on_disk);
  }
  for (const auto& queued : state.jobs.queue) {
    if (!queued.pick.is_handoff() || !unlisted(queued.pick.pick_id)) continue;
    NeedsYouCard& card =
        add_handoff_card(view.rows, queued.pick.pick_id, queued.pick.job.title, queued.pick.job.company);
    card.reason_text = status_line(state, queued.pick.pick_id);
  }
  view.count = static_cast<std::uint32_t>(std::min<std::size_t>(view.rows.size(), UINT32_MAX));
  view.offline = state.needs.stale;
  view.loading = state.needs.loading;
  return view;
}

}  // namespace ombrel::panel
