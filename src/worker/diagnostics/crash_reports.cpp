/*
 * Reads, sends and deletes the crash marker, and sends reports about the panel page. The sending
 * commands first copy what they need from the worker state into a SendContext, then work from that
 * copy, so the state isn't locked during the request. Marker sends go through send_marker, which
 * reads, posts and deletes under one mutex; page reports go straight to post. Changes after a send
 * pass through the work's apply, which skips them if the pairing has ended.
 */
#include "worker/diagnostics/crash_reports.hpp"

#include <mutex>

#include "api/crash_report.hpp"
#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "crashlog/crash_report.hpp"
#include "worker/notices/notice.hpp"
#include "worker/state/paired_work.hpp"

namespace ombrel::worker {
namespace {

// One send of the marker at a time, process-wide: a second click waits and then finds the marker gone.
std::mutex& marker_sends() {
  // A function-local static is initialised once, even with several threads arriving, so callers
  // share the same mutex.
  static std::mutex sends;
  return sends;
}

struct SendContext {
  PairedWork work;
  std::filesystem::path data_dir;
  std::optional<std::string> device_id;
};

SendContext copy_context(core::Guarded<WorkerState>& state) {
  // Held until the returned value is built, so pairing, folder and device id come from the same
  // moment.
  const auto locked = state.read();
  return {PairedWork::begin(state, *locked, "crash report"), locked->data_dir, locked->config.device_id};
}

ReportOutcome post(const SendContext& context, const crashlog::CrashReport& report) {
  if (auto sent = api::post_crash_report(context.work.client(), report); !sent) {
    log::warn(log::target::kWorker, "the crash report could not be sent: {}", sent.error().code_text());
    return std::unexpected(sent.error().code_text());
  }
  log::info(log::target::kWorker, "crash report sent ({})", report.kind);
  return {};
}

// Sends the marker on disk; deletes it once the backend took it, unless a newer crash replaced it meanwhile.
ReportOutcome send_marker(const SendContext& context) {
  const std::scoped_lock one_at_a_time(marker_sends());
  // The raw text is kept beside the parsed marker because the removal compares it with what is on
  // disk by then.
  const auto text = crashlog::read_marker_text(context.data_dir);
  if (!text) return std::unexpected(std::string(kNoCrashRecorded));
  // A marker that can't be parsed is answered like a missing one, and the file is left in place.
  const auto marker = json::read<crashlog::CrashMarker>(*text);
  if (!marker) return std::unexpected(std::string(kNoCrashRecorded));
  auto sent = post(context, crashlog::build_report(*marker, context.data_dir / "logs", context.device_id));
  // Taken under a pairing that has ended meanwhile: the crash stays on record, as if never sent.
  if (sent && !context.work.apply(
                  [&](WorkerState&) { crashlog::remove_marker_if_unchanged(context.data_dir, *text); }))
    return std::unexpected(std::string(api::kDeviceTokenInvalid));
  return sent;
}

}  // namespace

std::optional<crashlog::CrashMarker> get_last_crash(const std::filesystem::path& data_dir) {
  return crashlog::read_marker(data_dir);
}

void dismiss_last_crash(const std::filesystem::path& data_dir) { crashlog::remove_marker(data_dir); }

// The context is copied before the wait for the mutex, so a queued click sends under the pairing
// it was made in.
ReportOutcome send_last_crash_report(core::Guarded<WorkerState>& state) {
  return send_marker(copy_context(state));
}

// Neither reads nor deletes the marker, so it doesn't wait for a marker send in progress.
ReportOutcome send_crash_report(core::Guarded<WorkerState>& state, std::string_view message,
                                std::optional<std::string_view> stack) {
  const SendContext context = copy_context(state);
  return post(context, crashlog::page_report(message, stack, context.data_dir / "logs", context.device_id));
}

ReportOutcome notices_send_report(core::Guarded<WorkerState>& state, std::string_view notice_id) {
  const auto is_crash_notice = [notice_id](const Notice& notice) {
    return notice.id == notice_id && !notice.dismissed && notice.kind == NoticeKind::SidecarCrash;
  };
  {
    // Checked before anything is sent, in a block of its own: copy_context locks the state again,
    // so this lock must be gone by then.
    auto locked = state.lock();
    if (std::none_of(locked->notices.begin(), locked->notices.end(), is_crash_notice)) {
      return std::unexpected(std::string(kNoticeNotFound));
    }
  }
  const SendContext context = copy_context(state);
  auto sent = send_marker(context);
  if (!sent) return sent;
  // The notice is looked up afresh, since the list may have changed during the send. If it was
  // dismissed meanwhile, nothing is saved and the command still succeeds, as the report has gone
  // out.
  context.work.apply([&](WorkerState& s) {
    const auto found = std::find_if(s.notices.begin(), s.notices.end(), [notice_id](const Notice& n) {
      return n.id == notice_id && !n.dismissed;
    });
    if (found == s.notices.end()) return;
    found->read = true;
    persist_notices(s);
  });
  return {};
}

}  // namespace ombrel::worker
