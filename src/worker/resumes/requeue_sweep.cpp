#include "worker/resumes/requeue_sweep.hpp"

#include <string>
#include <vector>

#include "api/requeue.hpp"
#include "core/log/log.hpp"
#include "worker/files/files.hpp"

namespace ombrel::worker {

void requeue_resume_parks(core::Guarded<WorkerState>& state, const NeedsYouListRefresh& refresh_list,
                          const std::stop_token& stop) {
  std::vector<std::string> collected;
  api::ApiClient client;
  {
    const auto guard = state.read();
    if (!resume_on_disk(guard->data_dir / "resumes", guard->resumes.kit)) return;
    collected = api::requeue_candidates(guard->needs.rows, guard->resumes.parks_requeued);
    client = guard->api;
  }
  if (collected.empty()) return;
  client.stop = stop;

  auto reply = api::requeue_resume_parks(client);
  if (stop.stop_requested()) return;
  if (!reply) {
    log::warn(log::target::kWorker, "requeue_resume_parks failed: {}", reply.error().code_text());
    return;
  }
  {
    auto guard = state.lock();
    api::record_requeued(collected, *reply, guard->resumes.parks_requeued);
  }
  log::info(log::target::kWorker, "requeued {} resume parks", reply->requeued.size());

  refresh_list(state, client);
}

}  // namespace ombrel::worker
