// How the job-site password, parked-pick and hand-off commands read their arguments before their body
// runs: one entry each of the command table (dispatch.cpp).
#pragma once

#include "panel/command.hpp"

namespace ombrel::panel {

Prepared prepare_portal_list(const lib::AppHandle& app, const CommandArgs& args);
Prepared prepare_portal_save(const lib::AppHandle& app, const CommandArgs& args);
Prepared prepare_portal_retry(const lib::AppHandle& app, const CommandArgs& args);
Prepared prepare_portal_remove(const lib::AppHandle& app, const CommandArgs& args);
Prepared prepare_portal_reveal(const lib::AppHandle& app, const CommandArgs& args);
Prepared prepare_portal_restore_prev(const lib::AppHandle& app, const CommandArgs& args);
Prepared prepare_answer_parked_question(const lib::AppHandle& app, const CommandArgs& args);
Prepared prepare_skip_pick(const lib::AppHandle& app, const CommandArgs& args);
Prepared prepare_needs_you_list(const lib::AppHandle& app, const CommandArgs& args);
Prepared prepare_hand_off_pick(const lib::AppHandle& app, const CommandArgs& args);
Prepared prepare_focus_handoff(const lib::AppHandle& app, const CommandArgs& args);

}  // namespace ombrel::panel
