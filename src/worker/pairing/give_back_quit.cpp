// The shutdown's part of the give-back (give_back.hpp): a token held only in this process's memory is lost
// with it, so its revoke is tried once more before the quit ends.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/log/log.hpp"
#include "worker/pairing/give_back.hpp"
#include "worker/pairing/give_back_parts.hpp"

namespace ombrel::worker {
namespace {

bool settled(const GiveBacks& give_backs) {
  return std::ranges::none_of(give_backs.owed, [](const GiveBack& entry) { return entry.held_only_here(); });
}

void warn_unsettled(const GiveBacks& give_backs) {
  for (const GiveBack& entry : give_backs.owed) {
    if (!entry.held_only_here()) continue;
    log::warn(log::target::kLib,
              "the keychain did not take the token of device {} in time; the device stays on the account "
              "unless the write still lands",
              give_back_parts::describe_device(entry.device));
  }
}

}  // namespace

bool give_back_before_quit(core::Guarded<WorkerState>& state, const core::Clock& clock,
                           core::MonoTime deadline) {
  std::shared_ptr<core::ChangeSignal> progress;
  std::vector<give_back_parts::Revoke> revokes;
  {
    auto guard = state.try_lock_until(clock, deadline);
    if (!guard) {
      log::warn(log::target::kLib,
                "shutdown: the worker state stayed locked; whether a device is left to give back is unknown");
      return false;
    }
    progress = (*guard)->give_backs.progress;
    for (GiveBack& entry : (*guard)->give_backs.owed) {
      if (!entry.held_only_here()) continue;
      if (auto revoke = give_back_parts::take_revoke(**guard, entry)) revokes.push_back(std::move(*revoke));
    }
  }
  // Sends them one after the other; stopped (a request under way abandoned) when the wait ends, which leaves
  // each revoke not sent as it was. A token its item takes meanwhile still has its revoke finished in the
  // bound.
  auto sent = std::make_shared<std::atomic<bool>>(revokes.empty());
  std::jthread sender(
      [&state, sent, progress, revokes = std::move(revokes)](const std::stop_token& stop) mutable {
        for (auto& revoke : revokes) give_back_parts::send_revoke(state, std::move(revoke), stop);
        sent->store(true);
        progress->raise();
      });
  while (true) {
    const auto seen = progress->generation();
    auto view = state.try_read_until(clock, deadline);
    if (!view) {
      log::warn(log::target::kLib,
                "shutdown: the worker state stayed locked; whether a device is left to give back is unknown");
      return false;
    }
    if (sent->load() && settled((*view)->give_backs)) return true;
    if (clock.now() >= deadline) {
      warn_unsettled((*view)->give_backs);
      return false;
    }
    view.reset();
    (void)progress->wait_until(clock, deadline, seen);
  }
}

}  // namespace ombrel::worker
