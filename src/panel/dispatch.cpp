#include "panel/dispatch.hpp"

#include <array>

#include "lib/resume_host.hpp"
#include "panel/commands_table.hpp"
#include "panel/diagnostics_commands.hpp"
#include "panel/notice_commands.hpp"
#include "panel/onboarding_commands.hpp"
#include "panel/pairing_commands.hpp"
#include "panel/run_commands.hpp"
#include "panel/setup_commands.hpp"
#include "panel/update_commands.hpp"
#include "panel/view.hpp"
#include "panel/window_commands.hpp"

namespace ombrel::panel {
namespace {

using lib::AppHandle;

// Null, or the error text.
Reply done_or_error(const std::expected<void, std::string>& done) {
  if (!done) return error_reply(done.error());
  return null_reply();
}

const std::array kCommands = {
    Command{"get_state", Runs::Task,
            [](const AppHandle& app, const CommandArgs&) -> Prepared { return body([app] { return get_state(app); }); }},
    Command{"set_paused", Runs::Task,
            [](const AppHandle& app, const CommandArgs& args) -> Prepared {
              auto paused = args.required<bool>("paused");
              if (!paused) return std::unexpected(paused.error());
              return body([app, paused = *paused] { return set_paused(app, paused); });
            }},
    Command{"set_tab", Runs::Task,
            [](const AppHandle& app, const CommandArgs& args) -> Prepared {
              auto tab = args.required<worker::PanelTab>("tab");
              if (!tab) return std::unexpected(tab.error());
              return body([app, tab = *tab] { return set_tab(app, tab); });
            }},
    Command{"set_pace", Runs::Task,
            [](const AppHandle& app, const CommandArgs& args) -> Prepared {
              auto per_hour = args.required<std::uint32_t>("perHour");
              if (!per_hour) return std::unexpected(per_hour.error());
              return body([app, per_hour = *per_hour] { return set_pace(app, per_hour); });
            }},
    Command{"set_keep_awake", Runs::Task,
            [](const AppHandle& app, const CommandArgs& args) -> Prepared {
              auto on = args.required<bool>("on");
              if (!on) return std::unexpected(on.error());
              return body([app, on = *on] { return set_keep_awake(app, on); });
            }},
    Command{"retry_now", Runs::Task,
            [](const AppHandle& app, const CommandArgs&) -> Prepared { return body([app] { return retry_now(app); }); }},
    Command{"trigger_test_panic", Runs::Task,
            [](const AppHandle&, const CommandArgs&) -> Prepared { return body([] { return trigger_test_panic(); }); }},
    Command{"hide_panel", Runs::Inline,
            [](const AppHandle& app, const CommandArgs&) -> Prepared { return body([app] { return hide_panel(app); }); }},
    Command{"open_external", Runs::Inline,
            [](const AppHandle& app, const CommandArgs& args) -> Prepared {
              auto url = args.required<std::string>("url");
              if (!url) return std::unexpected(url.error());
              return body([app, url = std::move(*url)] { return open_external(app, url); });
            }},
    Command{"set_panel_height", Runs::Inline,
            [](const AppHandle& app, const CommandArgs& args) -> Prepared {
              auto height = args.required<std::uint32_t>("height");
              if (!height) return std::unexpected(height.error());
              return body([app, height = *height] { return set_panel_height(app, height); });
            }},
    Command{"report_panel_metrics", Runs::Inline,
            [](const AppHandle&, const CommandArgs& args) -> Prepared {
              auto values = read_all<double, double, double>(args, {"innerWidth", "innerHeight", "devicePixelRatio"});
              if (!values) return std::unexpected(values.error());
              return body([values = *values] {
                return report_panel_metrics(std::get<0>(values), std::get<1>(values), std::get<2>(values));
              });
            }},
    Command{"pair", Runs::Task, prepare_pair},
    Command{"unpair_this_computer", Runs::Task, prepare_unpair_this_computer},
    Command{"lock_code", Runs::Task, prepare_lock_code},
    Command{"portal_list", Runs::Task, prepare_portal_list},
    Command{"portal_save", Runs::Task, prepare_portal_save},
    Command{"portal_retry", Runs::Task, prepare_portal_retry},
    Command{"portal_remove", Runs::Task, prepare_portal_remove},
    Command{"portal_reveal", Runs::Task, prepare_portal_reveal},
    Command{"portal_restore_prev", Runs::Task, prepare_portal_restore_prev},
    Command{"answer_parked_question", Runs::Task, prepare_answer_parked_question},
    Command{"skip_pick", Runs::Task, prepare_skip_pick},
    Command{"needs_you_list", Runs::Task, prepare_needs_you_list},
    Command{"hand_off_pick", Runs::Task, prepare_hand_off_pick},
    Command{"focus_handoff", Runs::Task, prepare_focus_handoff},
    Command{"notices_list", Runs::Task,
            [](const AppHandle& app, const CommandArgs&) -> Prepared {
              return body([app] { return notices_list(app); });
            }},
    Command{"notices_mark_read", Runs::Task,
            [](const AppHandle& app, const CommandArgs& args) -> Prepared {
              auto id = args.uuid("id");
              if (!id) return std::unexpected(id.error());
              auto read = args.required<bool>("read");
              if (!read) return std::unexpected(read.error());
              return body([app, id = std::move(*id), read = *read] { return notices_mark_read(app, id, read); });
            }},
    Command{"notices_mark_all_read", Runs::Task,
            [](const AppHandle& app, const CommandArgs&) -> Prepared {
              return body([app] { return notices_mark_all_read(app); });
            }},
    Command{"notices_dismiss", Runs::Task,
            [](const AppHandle& app, const CommandArgs& args) -> Prepared {
              auto id = args.uuid("id");
              if (!id) return std::unexpected(id.error());
              return body([app, id = std::move(*id)] { return notices_dismiss(app, id); });
            }},
    Command{"retry_setup", Runs::Task,
            [](const AppHandle& app, const CommandArgs&) -> Prepared { return body([app] { return retry_setup(app); }); }},
    Command{"get_onboarding_checklist", Runs::Task,
            [](const AppHandle& app, const CommandArgs&) -> Prepared {
              return body([app] { return json_reply(get_onboarding_checklist(app)); });
            }},
    Command{"dismiss_onboarding", Runs::Task,
            [](const AppHandle& app, const CommandArgs&) -> Prepared {
              return body([app] {
                dismiss_onboarding(app);
                return null_reply();
              });
            }},
    Command{"open_google_signin", Runs::Task,
            [](const AppHandle& app, const CommandArgs&) -> Prepared {
              return body([app] { return done_or_error(open_google_signin(app)); });
            }},
    Command{"dismiss_google_signin_nudge", Runs::Task,
            [](const AppHandle& app, const CommandArgs&) -> Prepared {
              return body([app] {
                dismiss_google_signin_nudge(app);
                return null_reply();
              });
            }},
    Command{"add_resume_via_dialog", Runs::Task,
            [](const AppHandle& app, const CommandArgs&) -> Prepared {
              // The routine pushes the state itself.
              return body([app] { return done_or_error(app->collaborators().add_resume_from_dialog(app)); });
            }},
    Command{"remove_resume", Runs::Task,
            [](const AppHandle& app, const CommandArgs& args) -> Prepared {
              auto id = args.required<std::string>("id");
              if (!id) return std::unexpected(id.error());
              return body([app, id = std::move(*id)] { return done_or_error(lib::remove_resume(app, id)); });
            }},
    Command{"get_last_crash", Runs::Task,
            [](const AppHandle& app, const CommandArgs&) -> Prepared {
              return body([app] { return json_reply(get_last_crash(app)); });
            }},
    Command{"dismiss_last_crash", Runs::Task,
            [](const AppHandle& app, const CommandArgs&) -> Prepared {
              return body([app] {
                dismiss_last_crash(app);
                return null_reply();
              });
            }},
    Command{"send_crash_report", Runs::Task,
            [](const AppHandle& app, const CommandArgs& args) -> Prepared {
              auto message = args.required<std::string>("message");
              if (!message) return std::unexpected(message.error());
              auto stack = args.optional<std::string>("stack");
              if (!stack) return std::unexpected(stack.error());
              return body([app, message = std::move(*message), stack = std::move(*stack)] {
                return done_or_error(send_crash_report(
                    app, message, stack ? std::optional<std::string_view>(*stack) : std::nullopt));
              });
            }},
    Command{"send_last_crash_report", Runs::Task,
            [](const AppHandle& app, const CommandArgs&) -> Prepared {
              return body([app] { return done_or_error(send_last_crash_report(app)); });
            }},
    Command{"notices_send_report", Runs::Task,
            [](const AppHandle& app, const CommandArgs& args) -> Prepared {
              auto id = args.uuid("id");
              if (!id) return std::unexpected(id.error());
              return body([app, id = std::move(*id)] { return done_or_error(notices_send_report(app, id)); });
            }},
    Command{"snooze_update", Runs::Task,
            [](const AppHandle& app, const CommandArgs&) -> Prepared {
              return body([app] {
                snooze_update(app);
                return null_reply();
              });
            }},
    Command{"install_update", Runs::Task,
            [](const AppHandle& app, const CommandArgs&) -> Prepared {
              return body([app] { return done_or_error(install_update(app)); });
            }},
};

static_assert(kCommands.size() == 43);

}  // namespace

std::span<const Command> command_table() { return kCommands; }

const Command* find_command(std::string_view name) {
  for (const auto& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

}  // namespace ombrel::panel
