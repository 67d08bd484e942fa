#include "worker/resumes/requeue_sweep.hpp"

#include <optional>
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
    if ((work.paired() && !work.holds(s)) || !resume_on_disk_cached(s)) return ids;
    return api::requeue_candidates(s.needs.rows, s.resumes.parks_requeued);
  });
  if (collected.empty()) return;

  // Work begun unpaired is refused by the call itself, which sends nothing without a device token; a
  // paired work's request and its retries go only while its pairing holds.
  auto asked = work.call([](const api::ApiClient& client) { return api::requeue_resume_parks(client); });
  if (!asked.ran()) return;
  auto& reply = *asked;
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
