#include "worker/runner/park.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "api/backend_paths.hpp"
#include "api/edge_call.hpp"
#include "config/map_file.hpp"
#include "core/json/free_value.hpp"
#include "core/log/log.hpp"
#include "hold_cache/hold_cache.hpp"
#include "portal/host.hpp"
#include "portal/workday_account.hpp"
#include "records/json_writers.hpp"
#include "worker/runner/run_helpers.hpp"
#include "worker/runner/shots.hpp"
#include "worker/runner/today.hpp"

namespace ombrel::worker {
namespace {

void text_entry(json::Writer& writer, std::string_view key, const std::optional<std::string>& text) {
  if (!text) return;
  writer.key(key);
  writer.string(*text);
}

void flag_entry(json::Writer& writer, std::string_view key, const std::optional<bool>& flag) {
  if (!flag) return;
  writer.key(key);
  writer.boolean(*flag);
}

void number_entry(json::Writer& writer, std::string_view key, const std::optional<std::uint32_t>& number) {
  if (!number) return;
  writer.key(key);
  writer.integer(*number);
}

void write_question(json::Writer& writer, const sidecar::ParkQuestion& question) {
  writer.begin_object();
  writer.key("question_text");
  writer.string(question.question_text);
  text_entry(writer, "question_key", question.question_key);
  text_entry(writer, "field_label", question.field_label);
  text_entry(writer, "kind", question.kind);
  if (question.options) write_options_entry(writer, question.options);
  flag_entry(writer, "options_truncated", question.options_truncated);
  flag_entry(writer, "required", question.required);
  flag_entry(writer, "essay", question.essay);
  number_entry(writer, "max_length", question.max_length);
  writer.end_object();
}

std::optional<std::string> wall_host(const ParkRequest& request) {
  if (request.park_reason != park_reason::kAccountWall || !portal::is_workday(request.pick.job.ats)) {
    return std::nullopt;
  }
  return portal::normalize_host(request.pick.job.url);
}

void remember_wall(const std::filesystem::path& data_dir, const std::string& host, std::int64_t unix_now) {
  const auto written = config::update_number_map(data_dir, config::kLockboxWallsFile,
                                                 [&](config::NumberMap& walls) { walls[host] = unix_now; });
  if (!written) {
    log::warn(log::target::kConfig, "could not persist {}: {}", config::kLockboxWallsFile,
              written.error().message());
  }
}

// Deletes a sub-folder of last-parked; one already gone (another park pruning at once) is no matter.
void delete_quietly(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

void prune_last_parked(const std::filesystem::path& folder) {
  auto subfolders = subfolders_with_mtime(folder);
  if (!subfolders) return;
  std::sort(subfolders->begin(), subfolders->end(),
            [](const SubFolder& a, const SubFolder& b) { return a.modified < b.modified; });
  auto oldest = subfolders->begin();
  for (; static_cast<std::size_t>(subfolders->end() - oldest) > kParkedShotsKept; ++oldest) {
    delete_quietly(oldest->path);
  }
  for (; oldest != subfolders->end() && dir_size(folder) > kParkedShotsBytes; ++oldest) {
    delete_quietly(oldest->path);
  }
}

}  // namespace

void write_options_entry(json::Writer& writer,
                         const std::optional<std::vector<sidecar::ParkOption>>& options) {
  writer.key("options");
  if (options) {
    records::write_options(std::span<const sidecar::ParkOption>(*options), writer);
  } else {
    writer.null();
  }
}

void write_tier_entry(json::Writer& writer, std::uint8_t tier) {
  writer.key("tier");
  writer.integer(static_cast<unsigned>(tier));
}

void write_draft_entry(json::Writer& writer, const std::optional<nlohmann::json>& draft) {
  writer.key("draft");
  json::Codec<nlohmann::json>::write(writer, draft.value_or(nlohmann::json()));
}

void write_extra_questions_entry(json::Writer& writer, const std::vector<sidecar::ParkQuestion>& questions) {
  writer.key("extra_questions");
  writer.begin_array();
  for (const auto& question : questions) write_question(writer, question);
  writer.end_array();
}

std::string park_body(const ParkRequest& request, std::string_view idempotency_key,
                      const std::optional<std::string>& portal_host) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  writer.key("pick_id");
  writer.string(request.pick.pick_id);
  writer.key("idempotency_key");
  writer.string(idempotency_key);
  writer.key("park_reason");
  writer.string(request.park_reason);
  text_entry(writer, "question_text", request.question_text);
  text_entry(writer, "question_key", request.question_key);
  text_entry(writer, "field_label", request.field_label);
  text_entry(writer, "blocked_reason", request.blocked_reason);
  text_entry(writer, "kind", request.kind);
  if (request.options) write_options_entry(writer, request.options);
  flag_entry(writer, "options_truncated", request.options_truncated);
  flag_entry(writer, "required", request.required);
  flag_entry(writer, "essay", request.essay);
  number_entry(writer, "max_length", request.max_length);
  if (request.tier) write_tier_entry(writer, *request.tier);
  if (request.draft) write_draft_entry(writer, request.draft);
  if (!request.extra_questions.empty()) write_extra_questions_entry(writer, request.extra_questions);
  text_entry(writer, "portal_host", portal_host);
  writer.end_object();
  return out;
}

std::pair<std::string, LogMark> park_row(const ParkRequest& request) {
  const std::string& company = request.pick.job.company;
  const std::string& reason = request.park_reason;
  if (reason == park_reason::kEmailCodeWall)
    return {fmt::format("Paused for code · {}", company), LogMark::Code};
  if (reason == park_reason::kResumeMissing) {
    return {fmt::format("No resume on this computer yet. Add one in the Ombrel app. · {}", company),
            LogMark::Skipped};
  }
  if (reason == park_reason::kNeedsAnswer) {
    if (request.extra_questions.empty()) return {fmt::format("Asked you · {}", company), LogMark::Asked};
    return {fmt::format("Asked you {} questions · {}", request.extra_questions.size() + 1, company),
            LogMark::Asked};
  }
  return {fmt::format("Skipped, not guessed · {}", company), LogMark::Skipped};
}

std::expected<void, std::string> park_pick(const RunnerEnv& env, const ParkRequest& request) {
  const api::ApiClient client = env.client();
  const std::string key = api::new_idempotency_key();
  const auto host = wall_host(request);
  const auto parked = api::edge_call_retrying<api::NoReply>(
      client, api::kHoldParkFunction, api::JsonText{park_body(request, key, host)}, api::kNeedsDeviceToken);
  if (!parked) return std::unexpected(fmt::format("park refused: {}", parked.error().code_text()));

  const std::string& pick_id = request.pick.pick_id;
  const std::string& company = request.pick.job.company;
  if (host) {
    const auto unix_now =
        std::chrono::duration_cast<std::chrono::seconds>(env.clock().wall_now().time_since_epoch()).count();
    remember_wall(env.data_dir(), *host, unix_now);
  }
  if (request.blocked_reason) {
    log::warn(log::target::kWorker, "parked {} as {}: {}", company, request.park_reason,
              *request.blocked_reason);
  }
  retain_parked_shots(env.data_dir(), pick_id);

  std::optional<HeldPick> dropped;
  {
    auto state = env.state->lock();
    dropped = drop_parked_pick(*state, request);
    if (dropped) hold_cache::remove(env.data_dir(), dropped->hold_id);
  }
  // A parked pick keeps no browser: a held page still open for it goes with its engine.
  if (dropped) close_dropped_hold(env, *dropped);
  return {};
}

std::optional<HeldPick> drop_parked_pick(WorkerState& state, const ParkRequest& request) {
  const std::string& pick_id = request.pick.pick_id;
  std::optional<HeldPick> dropped;
  if (auto held = state.jobs.held.find(pick_id); held != state.jobs.held.end()) {
    dropped = std::move(held->second);
    state.jobs.held.erase(held);
  }
  std::erase_if(state.jobs.refills, [&](const RefillEntry& entry) { return entry.pick.pick_id == pick_id; });
  std::erase_if(state.jobs.queue, [&](const QueuedPick& entry) { return entry.pick.pick_id == pick_id; });
  auto [text, mark] = park_row(request);
  add_today_row(state.rows, state.clock->wall_now(), std::move(text), mark);
  return dropped;
}

ParkRequest own_park(const records::PullPick& pick, std::string_view park_reason,
                     std::string blocked_reason) {
  ParkRequest request;
  request.pick = pick;
  request.park_reason = std::string(park_reason);
  request.blocked_reason = std::move(blocked_reason);
  request.options.emplace();
  return request;
}

ParkRequest park_from_engine(const records::PullPick& pick, const sidecar::ParkInfo& park) {
  ParkRequest request;
  request.pick = pick;
  request.park_reason = park.park_reason;
  request.blocked_reason = park.blocked_reason;
  request.question_text = park.question_text;
  request.question_key = park.question_key;
  request.field_label = park.field_label;
  request.kind = park.kind;
  request.options = park.options;
  request.options_truncated = park.options_truncated;
  request.required = park.required;
  request.essay = park.essay;
  request.max_length = park.max_length;
  request.tier = park.tier;
  request.draft = park.draft;
  request.extra_questions = park.extra_questions;
  return request;
}

bool park_engine_error(const RunnerEnv& env, const records::PullPick& pick, std::string_view text) {
  const auto parked = park_pick(env, own_park(pick, park_reason::kEngineError, std::string(text)));
  if (!parked) {
    log::warn(log::target::kWorker, "could not park {} after it stopped: {}", pick.job.company,
              parked.error());
  }
  return parked.has_value();
}

void retain_parked_shots(const std::filesystem::path& data_dir, std::string_view pick_id) {
  const auto run = run_shots_dir(data_dir, pick_id);
  const auto kept = parked_shots_dir(data_dir, pick_id);
  std::error_code error;
  if (!run || !kept || !std::filesystem::is_directory(std::filesystem::symlink_status(*run, error))) return;
  const auto parked = last_parked_dir(data_dir);
  std::filesystem::create_directories(parked, error);
  delete_quietly(*kept);
  std::filesystem::rename(*run, *kept, error);
  if (error) {
    if (copy_dir_tree(*run, *kept)) {
      delete_quietly(*run);
    } else {
      log::warn(log::target::kConfig, "could not retain parked shots for {}; discarding instead", pick_id);
      delete_quietly(*kept);
      delete_quietly(*run);
      return;
    }
  }
  prune_last_parked(parked);
}

std::expected<void, std::error_code> copy_dir_tree(const std::filesystem::path& from,
                                                   const std::filesystem::path& to) {
  std::error_code error;
  std::filesystem::create_directories(to, error);
  if (error) return std::unexpected(error);
  std::filesystem::directory_iterator listing(from, error);
  if (error) return std::unexpected(error);
  for (const auto& entry : listing) {
    const auto status = entry.symlink_status(error);
    if (error) return std::unexpected(error);
    const auto target = to / entry.path().filename();
    if (std::filesystem::is_directory(status)) {
      if (auto copied = copy_dir_tree(entry.path(), target); !copied) return copied;
    } else if (std::filesystem::is_regular_file(status)) {
      std::filesystem::copy_file(entry.path(), target, std::filesystem::copy_options::overwrite_existing,
                                 error);
      if (error) return std::unexpected(error);
    }
  }
  return {};
}

std::optional<std::vector<SubFolder>> subfolders_with_mtime(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator listing(folder, error);
  if (error) return std::nullopt;
  std::vector<SubFolder> found;
  for (auto entry = listing; entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    if (error) break;
    std::error_code entry_error;
    if (!std::filesystem::is_directory(entry->symlink_status(entry_error))) continue;
    // last_write_time follows links, but a link is no folder here.
    const auto modified = std::filesystem::last_write_time(entry->path(), entry_error);
    if (entry_error) continue;
    found.push_back({entry->path(), modified});
  }
  return found;
}

std::uintmax_t dir_size(const std::filesystem::path& folder) {
  std::error_code error;
  std::uintmax_t total = 0;
  std::filesystem::recursive_directory_iterator walk(folder, error);
  if (error) return 0;
  for (auto it = walk; it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    std::error_code entry_error;
    if (!std::filesystem::is_regular_file(it->symlink_status(entry_error))) continue;
    const auto size = it->file_size(entry_error);
    if (!entry_error) total += size;
  }
  return total;
}

}  // namespace ombrel::worker
