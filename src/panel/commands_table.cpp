/*
 * Reads the arguments of the job-site password, parked-pick and hand-off commands and packs them
 * with the app handle into a body to be run later. Each function either returns a refusal, with no
 * body made, or a body that owns its values. The body must own them because the CommandArgs may be
 * gone by the time it runs. Commands with a single text argument share one helper, which differs
 * only in the key and the function it calls.
 */
#include "panel/commands_table.hpp"

#include <utility>

#include "panel/handoff_commands.hpp"
#include "panel/parked_commands.hpp"
#include "panel/password_commands.hpp"

namespace ombrel::panel {
namespace {

// A command whose one argument is the text under `key`.
template <typename Run>
Prepared with_text(const lib::AppHandle& app, const CommandArgs& args, std::string_view key, Run run) {
  auto text = args.required<std::string>(key);
  if (!text) return std::unexpected(std::move(text.error()));
  // Mutable so that the text can be moved out to `run`; the body is therefore good for one call
  // only.
  return body([app, text = std::move(*text), run]() mutable { return run(app, std::move(text)); });
}

}  // namespace

// The arguments go unread, so a call with stray keys or no JSON object at all still gets its body.
Prepared prepare_portal_list(const lib::AppHandle& app, const CommandArgs&) {
  return body([app] { return portal_list(app); });
}

Prepared prepare_portal_save(const lib::AppHandle& app, const CommandArgs& args) {
  // The whole form sits under one key and is read as a record, so one bad field refuses the entire
  // save.
  auto input = args.required<PortalSaveArgs>("input");
  if (!input) return std::unexpected(std::move(input.error()));
  return body([app, input = std::move(*input)]() mutable { return portal_save(app, std::move(input)); });
}

Prepared prepare_portal_retry(const lib::AppHandle& app, const CommandArgs& args) {
  return with_text(app, args, "host",
                   [](const lib::AppHandle& a, std::string host) { return portal_retry(a, host); });
}

Prepared prepare_portal_remove(const lib::AppHandle& app, const CommandArgs& args) {
  return with_text(app, args, "host", [](const lib::AppHandle& a, std::string host) {
    return portal_remove(a, std::move(host));
  });
}

Prepared prepare_portal_reveal(const lib::AppHandle& app, const CommandArgs& args) {
  return with_text(app, args, "host", [](const lib::AppHandle& a, std::string host) {
    return portal_reveal(a, std::move(host));
  });
}

Prepared prepare_portal_restore_prev(const lib::AppHandle& app, const CommandArgs& args) {
  return with_text(app, args, "host", [](const lib::AppHandle& a, std::string host) {
    return portal_restore_prev(a, std::move(host));
  });
}

Prepared prepare_answer_parked_question(const lib::AppHandle& app, const CommandArgs& args) {
  // Read in turn, each with its own early return: a call lacking both pickId and value is refused
  // for pickId alone.
  auto pick_id = args.required<std::string>("pickId");
  if (!pick_id) return std::unexpected(std::move(pick_id.error()));
  auto value = args.required<std::string>("value");
  if (!value) return std::unexpected(std::move(value.error()));
  // An absent or null questionId passes as an empty optional; one of the wrong type is still
  // refused.
  auto question_id = args.optional<std::string>("questionId");
  if (!question_id) return std::unexpected(std::move(question_id.error()));
  return body(
      [app, pick_id = std::move(*pick_id), value = std::move(*value), question_id = std::move(*question_id)] {
        // This lambda is not mutable, so the captured values are passed as const and stay in the
        // body.
        return answer_parked_question(app, pick_id, value, question_id);
      });
}

Prepared prepare_skip_pick(const lib::AppHandle& app, const CommandArgs& args) {
  return with_text(app, args, "pickId",
                   [](const lib::AppHandle& a, std::string pick) { return skip_pick(a, pick); });
}

Prepared prepare_needs_you_list(const lib::AppHandle& app, const CommandArgs&) {
  return body([app] { return needs_you_list(app); });
}

Prepared prepare_hand_off_pick(const lib::AppHandle& app, const CommandArgs& args) {
  return with_text(app, args, "pickId",
                   [](const lib::AppHandle& a, std::string pick) { return hand_off_pick(a, pick); });
}

Prepared prepare_focus_handoff(const lib::AppHandle& app, const CommandArgs& args) {
  return with_text(app, args, "pickId",
                   [](const lib::AppHandle& a, std::string pick) { return focus_handoff(a, pick); });
}

}  // namespace ombrel::panel
