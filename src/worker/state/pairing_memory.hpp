// What a long-lived task keeps about the pairing it works for, from one piece of its work to the next (the
// queue puller's first-pull flag). It begins with the pairing and goes with it: the work of a pairing that
// follows, with another token or the same one handed out again, finds it as the first pairing of the
// process found it.
//
//   PairingMemory<PairingPulls> pulls;
//   PairingPulls& kept = pulls.of(work);   // a fresh PairingPulls when `work` is of another pairing
#pragma once

#include <stop_token>
#include <utility>

#include "worker/state/paired_work.hpp"

namespace ombrel::worker {

template <typename T>
class PairingMemory {
 public:
  // The memory of the work's pairing, begun anew when the work belongs to another pairing than the work
  // it was last asked for. Valid until the next call.
  T& of(const PairedWork& work) {
    std::stop_token pairing = work.pairing().ended();
    if (pairing != pairing_) {
      pairing_ = std::move(pairing);
      value_ = T{};
    }
    return value_;
  }

 private:
  // The pairing it belongs to, told apart as api::Pairing tells pairings apart: by the stop its end
  // raises, never by its token.
  std::stop_token pairing_;
  T value_{};
};

}  // namespace ombrel::worker
