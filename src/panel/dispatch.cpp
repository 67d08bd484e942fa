/*
 * Holds the table that maps a command's name to how it runs and how its arguments are read. A
 * caller looks the name up, calls the entry's prepare with the app and the call's arguments, and
 * gets either a refusal or a body to run. The Runs value is data for that caller: nothing here
 * starts a task or runs a body. The table is constant, so lookups need no lock.
 */
#include "panel/dispatch.hpp"

#include <array>

#include "panel/diagnostics_commands.hpp"
#include "panel/handoff_commands.hpp"
#include "panel/notice_commands.hpp"
#include "panel/onboarding_commands.hpp"
#include "panel/pairing_commands.hpp"
#include "panel/parked_commands.hpp"
#include "panel/password_commands.hpp"
#include "panel/resume_commands.hpp"
#include "panel/run_commands.hpp"
#include "panel/setup_commands.hpp"
#include "panel/update_commands.hpp"
#include "panel/view.hpp"
#include "panel/window_commands.hpp"

namespace ombrel::panel {
namespace {

// Argument types stand in the order of the body's parameters, since they are passed by position;
// the quoted keys must match the page's spelling exactly. Reading stops at the first refusal: for
// notices_mark_read a bad id is reported and `read` is never looked at. A body may take a string
// view, as send_crash_report does for its message, because the text lives in the prepared body;
// anything that outlives the call must copy it. Commands that block on the network or disk, such
// as the reports, belong under Runs::Task.
const std::array kCommands = {
    Command{"get_state", Runs::Task, prepare<get_state>},
    Command{"set_paused", Runs::Task, prepare<set_paused, Arg<"paused", bool>>},
    Command{"set_tab", Runs::Task, prepare<set_tab, Arg<"tab", worker::PanelTab>>},
    Command{"set_pace", Runs::Task, prepare<set_pace, Arg<"perHour", std::uint32_t>>},
    Command{"set_keep_awake", Runs::Task, prepare<set_keep_awake, Arg<"on", bool>>},
    Command{"retry_now", Runs::Task, prepare<retry_now>},
    Command{"trigger_test_panic", Runs::Task, prepare<trigger_test_panic>},
    Command{"hide_panel", Runs::Inline, prepare<hide_panel>},
    Command{"open_external", Runs::Inline, prepare<open_external, TextArg<"url">>},
    Command{"set_panel_height", Runs::Inline, prepare<set_panel_height, Arg<"height", std::uint32_t>>},
    Command{"report_panel_metrics", Runs::Inline,
            prepare<report_panel_metrics, Arg<"innerWidth", double>, Arg<"innerHeight", double>,
                    Arg<"devicePixelRatio", double>>},
    Command{"pair", Runs::Task, prepare<pair, SecretArg<"code">>},
    Command{"unpair_this_computer", Runs::Task, prepare<unpair_this_computer, Arg<"input", UnpairInput>>},
    Command{"lock_code", Runs::Task, prepare<lock_code>},
    Command{"portal_list", Runs::Task, prepare<portal_list>},
    Command{"portal_save", Runs::Task, prepare<portal_save, Arg<"input", PortalSaveArgs>>},
    Command{"portal_retry", Runs::Task, prepare<portal_retry, TextArg<"host">>},
    Command{"portal_remove", Runs::Task, prepare<portal_remove, TextArg<"host">>},
    Command{"portal_reveal", Runs::Task, prepare<portal_reveal, TextArg<"host">>},
    Command{"portal_restore_prev", Runs::Task, prepare<portal_restore_prev, TextArg<"host">>},
    Command{"answer_parked_question", Runs::Task,
            prepare<answer_parked_question, TextArg<"pickId">, TextArg<"value">,
                    OptionalArg<"questionId", std::string>>},
    Command{"skip_pick", Runs::Task, prepare<skip_pick, TextArg<"pickId">>},
    Command{"needs_you_list", Runs::Task, prepare<needs_you_list>},
    Command{"hand_off_pick", Runs::Task, prepare<hand_off_pick, TextArg<"pickId">>},
    Command{"focus_handoff", Runs::Task, prepare<focus_handoff, TextArg<"pickId">>},
    Command{"notices_list", Runs::Task, prepare<notices_list>},
    Command{"notices_mark_read", Runs::Task, prepare<notices_mark_read, UuidArg<"id">, Arg<"read", bool>>},
    Command{"notices_mark_all_read", Runs::Task, prepare<notices_mark_all_read>},
    Command{"notices_dismiss", Runs::Task, prepare<notices_dismiss, UuidArg<"id">>},
    Command{"retry_setup", Runs::Task, prepare<retry_setup>},
    Command{"get_onboarding_checklist", Runs::Task, prepare<get_onboarding_checklist>},
    Command{"dismiss_onboarding", Runs::Task, prepare<dismiss_onboarding>},
    Command{"open_google_signin", Runs::Task, prepare<open_google_signin>},
    Command{"dismiss_google_signin_nudge", Runs::Task, prepare<dismiss_google_signin_nudge>},
    Command{"add_resume_via_dialog", Runs::Task, prepare<add_resume_via_dialog>},
    Command{"remove_resume", Runs::Task, prepare<remove_resume, TextArg<"id">>},
    Command{"get_last_crash", Runs::Task, prepare<get_last_crash>},
    Command{"dismiss_last_crash", Runs::Task, prepare<dismiss_last_crash>},
    Command{"send_crash_report", Runs::Task,
            prepare<send_crash_report, TextArg<"message">, OptionalArg<"stack", std::string>>},
    Command{"send_last_crash_report", Runs::Task, prepare<send_last_crash_report>},
    Command{"notices_send_report", Runs::Task, prepare<notices_send_report, UuidArg<"id">>},
    Command{"snooze_update", Runs::Task, prepare<snooze_update>},
    Command{"install_update", Runs::Task, prepare<install_update>},
};

// Changes together with the table: a 44th row stops the build until this number is raised. It
// checks the count alone, so a repeated or misspelt name still compiles.
static_assert(kCommands.size() == 43);

}  // namespace

std::span<const Command> command_table() { return kCommands; }

// Compares names exactly, case included, and the first match wins, so a second row of the same
// name would never be reached. The pointer refers to the static table and stays valid while the
// program runs.
const Command* find_command(std::string_view name) {
  for (const auto& command : kCommands) {
    if (command.name == name) return &command;
  }
  // An unknown name ends here, so the caller must test for null before using the entry.
  return nullptr;
}

}  // namespace ombrel::panel
