// WorkerState: the worker's one mutable record, behind the worker-state lock of App. Users hold the lock
// only for short sections: small file writes happen inside it; network calls, engine commands and waits
// never do (copy out what is needed, release, wait, lock again to apply the result). A task that waits
// for the state to change waits on the lock's change signal instead of looking on a timer; it reads with
// read(), which wakes nobody (core/runtime/change_signal.hpp).
//
// The fields are grouped by the subsystem that keeps them (run control, intake, jobs, the current-job
// card, hand-offs, rows, needs-you, résumés, notices, panel); a routine that needs one group can take
// just that group.
//
// Three fields are used without the lock once a task holds a copy of their handle: `jobs.free_slot`
// (shared with the sidecar pool) and the wake-up signals `intake.puller_wake` and
// `handoff.wake`. `resumes.hash_cache` has a lock of its own, so the panel view builder
// can update it through a read-only reference.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "api/client.hpp"
#include "api/needs_you.hpp"
#include "api/state_records.hpp"
#include "config/config.hpp"
#include "core/crypto/secret_text.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/guarded.hpp"
#include "core/runtime/wake_signal.hpp"
#include "records/pick.hpp"
#include "sidecar/pool.hpp"
#include "sidecar/setup_card.hpp"
#include "worker/notices/notice.hpp"
#include "worker/state/clock_offset.hpp"
#include "worker/state/give_backs.hpp"
#include "worker/state/queued_pick.hpp"
#include "worker/state/runner_records.hpp"

namespace ombrel::worker {

// What the worker is doing, in this order; above Idle means the hold runner fills, submits or enters a code.
enum class WorkStage : std::uint8_t { Unpaired, Idle, Filling, Finishing };

// The panel tab the person last chose.
enum class PanelTab : std::uint8_t { Queue, Today, Skipped, NeedsYou };

// The fill the hand-off runner is running; the current-job card falls back to it.
struct HandoffFill {
  std::string pick_id;
  // The job text of "Getting {} ready for you".
  std::string name;
  std::string line;
  float progress = 0;
};

// The update the update checker found, as the panel offers it.
struct UpdateOffer {
  std::string version;
  // The release notes' first sentence.
  std::string notes;
  // "E_UPDATE_INSTALL_FAILED" after a failed install, until the next install starts or check answers.
  std::optional<std::string> error_code;
};

// The start of a network outage on both clocks.
struct OutageStart {
  core::MonoTime since{};
  core::WallTime since_utc{};
};

// What the panel view builder knows of a résumé file, so an unchanged file is not hashed again.
struct ResumeHash {
  std::optional<std::filesystem::file_time_type> modified;
  std::uintmax_t size = 0;
  std::optional<std::string> sha256;
};
// By file path.
using ResumeHashes = std::unordered_map<std::string, ResumeHash>;

// The file's SHA-256 in lower-case hex, hashed again only when its modification time or size changed
// since the cache last saw it; none (and forgotten) when it can't be read. Hashes outside the cache's lock.
std::optional<std::string> cached_resume_digest(core::Guarded<ResumeHashes>& cache,
                                                const std::filesystem::path& file);
// Records a digest computed elsewhere (the placing, which hashed the bytes as it copied them), for the
// file as it was when it was seen to hold them: the next look at an unchanged file hashes nothing.
void remember_resume_digest(core::Guarded<ResumeHashes>& cache, const std::filesystem::path& file,
                            std::filesystem::file_time_type modified, std::uintmax_t size,
                            std::string sha256);

// Run control and connection.
struct RunControl {
  WorkStage stage = WorkStage::Unpaired;
  bool paused = false;
  bool auto_mode = false;
  bool offline = true;
  std::optional<std::string> last_error_code;
  bool shutting_down = false;
  core::MonoTime started_at{};
  ClockOffset clock_offset;
};

// The queue puller's bookkeeping and what the settings pull brought.
struct IntakeState {
  bool first_pull_done = false;
  bool pull_now = false;
  std::shared_ptr<core::WakeSignal> puller_wake = std::make_shared<core::WakeSignal>();
  std::optional<core::MonoTime> server_hiccup_since;
  std::optional<core::WallTime> server_hiccup_since_utc;
  std::optional<OutageStart> outage_since;
  std::optional<std::string> outage_notice_id;
  std::optional<core::MonoTime> token_recheck_since;
  bool lockbox_pull_running = false;
  bool lock_key_task_running = false;
  std::optional<api::QuietHours> quiet_hours;
  std::map<std::string, api::AtsHoldWindow> ats_hold_windows;
  // Moves on whenever the quiet hours or the hold windows change, so a task that waits on what they allow
  // sees a change of either without comparing them.
  std::uint64_t fill_rules = 0;
  // The pairing (api.pairing()) whose account settings were applied last: they are known only while it is
  // the current one, so every pairing and unpair makes them unknown again.
  std::optional<api::Pairing> settings_pairing;
  // The fields able to stop fills that no answer for settings_pairing has brought readable: until one does,
  // fills wait as they do for settings not yet known.
  std::vector<std::string> settings_unread_stops;
  // The pairing whose last pull of the account's settings failed; the panel then says they can't be
  // reached.
  std::optional<api::Pairing> settings_pull_failed;
};

// The job runner's picks and holds, and what its hold runner takes on its passes.
struct JobState {
  std::deque<QueuedPick> queue;
  // Open server holds by pick id.
  std::unordered_map<std::string, HeldPick> held;
  std::vector<RefillEntry> refills;
  std::vector<ClosedHold> finishing;
  std::vector<RelayedCode> relayed_codes;
  std::vector<PendingEdits> relayed_edits;
  core::MonoTime next_fill_at{};
  std::uint32_t resume_breaker = 0;
  // Whether an engine slot is free; the sidecar pool holds the same flag and keeps it current.
  sidecar::FreeFlag free_slot = std::make_shared<std::atomic<bool>>(true);
  std::unordered_map<std::string, std::uint32_t> receipt_refusals;
  // Receipts the backend has not taken yet, oldest first.
  std::vector<KeptReceipt> kept_receipts;
};

// The panel's current-job card while the hold runner fills, submits or enters a code.
struct JobCardState {
  std::optional<std::string> pick_id;
  std::optional<std::string> heading;
  std::string line;
  std::string handoff_name;
  float progress = 0;
  bool is_handoff = false;
};

// Picks handed to the person in an engine browser, and the hand-off runner's own fill.
struct HandoffState {
  std::shared_ptr<core::WakeSignal> wake = std::make_shared<core::WakeSignal>();
  std::optional<core::MonoTime> asked_at;
  std::optional<HandoffFill> fill;
  std::vector<HandoffEntry> entries;
  std::unordered_set<std::string> waiting_for_browser;
  std::unordered_map<std::string, core::MonoTime> status_at;
  std::unordered_map<std::string, core::MonoTime> released_at;
  std::unordered_set<std::string> window_closed_once;
};

// The panel's rows, newest first.
struct ActivityRows {
  std::deque<LogRow> today;
  std::deque<LogRow> skipped;
};

struct NeedsYouState {
  std::vector<api::NeedsYouRow> rows;
  bool stale = false;
  bool loading = true;
};

// The résumé kit and the transfers and workshop tasks that keep it.
struct ResumeState {
  std::vector<records::ResumeRendition> kit;
  bool kit_received = false;
  bool kit_busy = false;
  std::optional<std::string> kit_error;
  bool needed = false;
  std::unordered_set<std::string> transfers;
  // Moves on whenever a file enters DATA/resumes, so a task that waits for a résumé on disk (the hold runner
  // stopped by the résumé breaker) is woken without looking at the folder.
  std::uint64_t files_placed = 0;
  std::unordered_set<std::string> failed_uploads;
  // Rendition id to the SHA-256 of the version whose download failed.
  std::unordered_map<std::string, std::string> failed_downloads;
  std::unordered_set<std::string> parks_requeued;
  std::unordered_set<std::string> workshop_in_flight;
  std::shared_ptr<core::Guarded<ResumeHashes>> hash_cache = std::make_shared<core::Guarded<ResumeHashes>>();
};

// The panel's own screens: tab, pairing, set-up card and update offer.
struct PanelState {
  PanelTab active_tab = PanelTab::Queue;
  bool pairing_submitting = false;
  std::optional<std::string> pairing_error;
  std::optional<sidecar::SetupCard> setup_card;
  std::optional<UpdateOffer> update_offer;
  // From the start of an install until it fails (after a success the worker restarts).
  bool update_downloading = false;
};

struct WorkerState {
  // Where the state lives: the clock every time is read from, and the data directory. Set once, here;
  // App and RunnerEnv hand out these same two for readers without the lock.
  const core::Clock* clock = &core::real_clock();
  std::filesystem::path data_dir;

  config::Config config;
  api::ApiClient api;

  RunControl run;
  IntakeState intake;
  JobState jobs;
  JobCardState card;
  HandoffState handoff;
  ActivityRows rows;
  NeedsYouState needs;
  ResumeState resumes;
  // Newest first.
  NoticeList notices;
  PanelState panel;
  // The pairing turn (worker/pairing/pairing_turn.hpp): held by a pairing from its start to its end, and by
  // an unpair from its section to its finish's last delete, keychain waits included. Waited for only
  // without the lock; under it, only tried.
  std::shared_ptr<core::TimedMutex> unpair_finish = std::make_shared<core::TimedMutex>();
  // Pair commands from the moment they are taken until they end (worker/pairing/pairing_turn.hpp).
  std::size_t pairings_under_way = 0;
  // The devices owed back to the account (worker/pairing/give_back.hpp).
  GiveBacks give_backs;
};

// The pairing (`api.pairing()`, its device token with it) changes only through these two; the type allows
// nothing else. Each ends the pairing the state was in, raising its stop, so the work of one pairing is told
// from the next one's (worker/state/paired_work.hpp) even when the next gets the same token. A pairing
// begins with its token (the pairing screen, or the token read at start-up); `stage` is the caller's.
void begin_pairing(WorkerState& state, core::SecretText device_token);
// The unpair forgets the token.
void end_pairing(WorkerState& state);

// Builds the whole starting state: the settings and backend client as given, the résumé kit from
// resumes.json and the notices from notices.json in `data_dir` (each empty, silently, when missing or
// damaged), the devices owed back from give_back_owed.json, `started_at` and `next_fill_at` from the clock,
// and every other field at its start value.
WorkerState new_state(config::Config config, api::ApiClient api, const core::Clock& clock,
                      std::filesystem::path data_dir);
// The same with the process's clock and data directory.
WorkerState new_state(config::Config config, api::ApiClient api);

// Whether a résumé file of the kit is in DATA/resumes (the rule of `resume_on_disk`), each file's digest
// taken from the digest cache: a look from inside a section hashes only files changed since last seen.
bool resume_on_disk_cached(const WorkerState& state);

}  // namespace ombrel::worker
