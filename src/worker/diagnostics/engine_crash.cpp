/*
 * Records an engine crash on disk and tells the person about it, through a callback that needs
 * nothing from its creator afterwards.
 */
#include "worker/diagnostics/engine_crash.hpp"

#include "crashlog/crash_marker.hpp"
#include "worker/notices/notice.hpp"

namespace ombrel::worker {

void post_engine_crash_notice(core::Guarded<WorkerState>& state) {
  auto locked = state.lock();
  add_notice(*locked, {.kind = NoticeKind::SidecarCrash,
                       .severity = NoticeSeverity::NeedsYou,
                       .title = "Something crashed",
                       .detail = "The engine restarted itself. Send us what happened so we can fix it."});
}

sidecar::CrashMarkerWriter engine_crash_writer(std::filesystem::path data_dir,
                                               std::weak_ptr<core::Guarded<WorkerState>> state) {
  return [data_dir = std::move(data_dir), state = std::move(state)](
             const std::string& kind, const std::string& message, const std::vector<std::string>& tail) {
    // The marker comes first, so a report sent from the notice has something to read. The weak
    // pointer keeps the callback from prolonging the state's life; once the state is gone, the
    // marker is still written, without a notice.
    crashlog::write_marker(data_dir, kind, message, {}, tail);
    if (const auto shared = state.lock()) post_engine_crash_notice(*shared);
  };
}

}  // namespace ombrel::worker
