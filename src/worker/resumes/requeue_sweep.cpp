#include "worker/resumes/requeue_sweep.hpp"

#include <string>
#include <vector>

#include "api/requeue.hpp"
#include "core/log/log.hpp"
#include "worker/files/files.hpp"

namespace ombrel::worker {

void requeue_resume_parks(const PairedWork& work, const NeedsYouListRefresh& refresh_list) {
  const auto collected = work.read([&](const WorkerState& s) {
    std::vector<std::string> ids;
    // Work of a pairing that has ended asks nothing more; work begun unpaired is refused as ever.
    if ((work.paired() && !work.holds(s)) || !resume_on_disk(s.data_dir / "resumes", s.resumes.kit))
      return ids;
    return api::requeue_candidates(s.needs.rows, s.resumes.parks_requeued);
  });
  if (collected.empty()) return;

  auto reply = api::requeue_resume_parks(work.client());
  if (work.client().stop.stop_requested()) return;
  if (!reply) {
    log::warn(log::target::kWorker, "requeue_resume_parks failed: {}", reply.error().code_text());
    return;
  }
  const bool kept =
      work.apply([&](WorkerState& s) { api::record_requeued(collected, *reply, s.resumes.parks_requeued); });
  if (!kept) return;
  log::info(log::target::kWorker, "requeued {} resume parks", reply->requeued.size());

  refresh_list(work);
}

}  // namespace ombrel::worker
