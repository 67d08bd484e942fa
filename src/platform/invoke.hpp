// A command call from the page (name + JSON arguments) and the one reply it gets.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace ombrel::platform {

// Arguments and outcomes may carry passwords and codes: each copy zeroes its text when it goes (a copy
// rather than a move, so no moved-from string keeps a short text behind).
struct InvokeRequest {
  std::string command;
  std::string arguments_json;  // always a JSON object text ("{}" without arguments)
  std::string window_label;    // the window whose page made the call

  ~InvokeRequest();
};

// The outcome delivered to the page: a JSON value text, or an error text.
struct InvokeOutcome {
  bool ok = true;
  std::string text;

  ~InvokeOutcome();
};

// Answers one call exactly once, from any thread. Copies share the call; the first answer wins and later
// ones are ignored. When the last copy goes away unanswered, the page gets kNoReplyError.
class InvokeReply {
 public:
  static constexpr const char* kNoReplyError = "the command ended without a reply";

  explicit InvokeReply(std::function<void(InvokeOutcome)> deliver);

  // A JSON value text ("null", "{...}", ...).
  void resolve(std::string json_value) const;
  void reject(std::string error_text) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Returns whether it handles the command; the shell refuses an unhandled one with "Command {} not found".
// Called on the main thread; a handler that runs the command elsewhere keeps a copy of the reply.
using InvokeHandler = std::function<bool(const InvokeRequest& request, const InvokeReply& reply)>;

}  // namespace ombrel::platform
