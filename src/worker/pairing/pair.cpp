#include "worker/pairing/pair.hpp"

#include "worker/notices/notice.hpp"

namespace ombrel::worker {

void settle_pairing_lost_notices(WorkerState& state) {
  if (!state.api.device_token) return;
  bool newly_dismissed = false;
  for (Notice& notice : state.notices) {
    if (notice.kind != NoticeKind::PairingLost) continue;
    notice.read = true;
    if (!notice.dismissed) {
      notice.dismissed = true;
      newly_dismissed = true;
    }
  }
  if (newly_dismissed) persist_notices(state);
}

}  // namespace ombrel::worker
