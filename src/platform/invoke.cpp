/*
 * Passes one outcome per call to the deliver callback: copies of a reply share a State, resolve
 * and reject both go through its answer method, and its atomic flag picks the one that delivers.
 */
#include "platform/invoke.hpp"

#include <atomic>

#include "core/crypto/secure_buffer.hpp"

namespace ombrel::platform {

InvokeRequest::~InvokeRequest() { core::cleanse(arguments_json); }

InvokeOutcome::~InvokeOutcome() { core::cleanse(text); }

struct InvokeReply::State {
  explicit State(std::function<void(InvokeOutcome)> d) : deliver(std::move(d)) {}
  ~State() {
    // Runs on whichever thread drops the last copy, so deliver can be called there too.
    if (!answered.exchange(true)) deliver(InvokeOutcome{false, kNoReplyError});
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  bool answer(InvokeOutcome outcome) {
    // The exchange sets the flag and reads its old value in one step, so of two racing threads
    // only one sees false and delivers.
    if (answered.exchange(true)) return false;
    deliver(std::move(outcome));
    return true;
  }

  std::function<void(InvokeOutcome)> deliver;
  std::atomic<bool> answered{false};
};

InvokeReply::InvokeReply(std::function<void(InvokeOutcome)> deliver)
    : state_(std::make_shared<State>(std::move(deliver))) {}

// The moved-from argument may still hold a short text.
void InvokeReply::resolve(std::string json_value) const {
  state_->answer({true, std::move(json_value)});
  core::cleanse(json_value);
}

void InvokeReply::reject(std::string error_text) const {
  state_->answer({false, std::move(error_text)});
  core::cleanse(error_text);
}

bool InvokeReply::answered() const { return state_->answered.load(); }

}  // namespace ombrel::platform
