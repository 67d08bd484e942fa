#include "lib/tray.hpp"

#include <memory>
#include <optional>
#include <string>

#include "awake/keep_awake.hpp"
#include "core/identity.hpp"
#include "core/log/log.hpp"
#include "core/runtime/change_signal.hpp"
#include "lib/external_url.hpp"
#include "lib/main_thread.hpp"
#include "lib/placement.hpp"
#include "lib/shutdown.hpp"
#include "tray/icon.hpp"
#include "tray/menu.hpp"
#include "tray/refresher.hpp"

namespace ombrel::lib {
namespace {

tray::RunSnapshot snapshot_of(const worker::WorkerState& state) {
  return {.paired = has_device_token(state),
          .paused = state.run.paused,
          .working = state.run.stage > worker::WorkStage::Idle,
          .handoff_filling = state.handoff.handoff_fill.has_value(),
          .has_error = state.run.last_error_code.has_value(),
          .held = state.jobs.held.size(),
          .queued = state.jobs.queue.size(),
          .resume_breaker = state.jobs.resume_breaker};
}

void set_paused(const AppHandle& app, bool paused) {
  app->worker_state->lock()->run.paused = paused;
  const api::ApiClient api = app->worker_state->lock()->api;
  if (api.device_token) (void)app->collaborators().queue_state(api, paused ? "pause" : "resume");
  app->collaborators().push_state(app);
}

// What one tick found on the main thread.
struct TickShown {
  bool panel_visible = false;
  // The icon shows the look: drawn now or before. False while the tray icon can't be found.
  bool icon_current = false;
};

// One tick's work on the main thread: icon, tooltip and menu text; whether the panel is visible.
TickShown show_tick(platform::WindowShell& shell, tray::RefresherMemory& memory, const tray::TrayLook& look,
                    std::size_t held, bool resume_needed) {
  TickShown shown;
  const std::string_view tooltip = tray::tooltip_for(look.state, held);
  shown.icon_current = !memory.needs_redraw(look, tooltip);
  if (const auto icon = shell.find_tray(tray::kTrayId); icon && !shown.icon_current) {
    (void)icon->set_icon(tray::draw_icon(look.state, look.frame));
    (void)icon->set_icon_as_template(true);
    (void)icon->set_tooltip(std::string(tooltip));
    memory.drawn(look, tooltip);
    shown.icon_current = true;
  }
  if (const auto text = memory.menu_text_change(resume_needed)) {
    if (const auto icon = shell.find_tray(tray::kTrayId)) {
      (void)icon->set_menu_item_text(tray::item::kAddResume, std::string(*text));
    }
  }
  const auto window = main_window(shell);
  shown.panel_visible = window && window->is_visible().value_or(false);
  return shown;
}

}  // namespace

platform::Status create_tray(const AppHandle& app) {
  platform::TraySpec spec;
  spec.id = std::string(tray::kTrayId);
  spec.title = std::string(identity::kProductName);
  spec.icon = tray::draw_icon(tray::TrayIconState::Disc, 0);
  spec.icon_is_template = true;
  spec.tooltip = std::string(tray::kInitialTooltip);
  spec.menu = tray::menu_items();
  spec.on_click = [weak = std::weak_ptr<App>(app)](const platform::TrayClick& click) {
    if (const auto self = weak.lock()) on_tray_click(self, click);
  };
  spec.on_menu = [weak = std::weak_ptr<App>(app)](std::string_view item_id) {
    if (const auto self = weak.lock()) {
      self->runtime().spawn_detached([self, id = std::string(item_id)] { on_tray_menu(self, id); });
    }
  };
  auto created = app->shell().create_tray(std::move(spec));
  if (!created) return std::unexpected(created.error());
  return {};
}

void on_tray_click(const AppHandle& app, const platform::TrayClick& click) {
  if (click.button != platform::MouseButton::Left || click.state != platform::MouseButtonState::Up) return;
  const auto window = main_window(app->shell());
  if (!window) return;
  if (window->is_visible().value_or(false)) {
    (void)window->hide();
    return;
  }
  show_panel(app, *window);
}

void show_panel(const AppHandle& app, platform::Window& window) {
  const bool was_visible = window.is_visible().value_or(false);
  // The page's last height request while the panel was hidden takes effect now.
  (void)window.set_inner_size(
      {kPanelWidth, static_cast<double>(app->panel_height.load(std::memory_order_relaxed))});
  (void)window.show();
  keep_panel_on_screen(window);
  (void)window.set_focus();
  // The needs-you list is fetched for a panel that has just opened.
  if (!was_visible) app->panel_shown.raise();
  // The refresher, waiting for a change, looks at once: a visible panel gets the state pushed.
  app->worker_state->mark_changed();
}

void on_tray_menu(const AppHandle& app, std::string_view item_id) {
  if (item_id == tray::item::kPause || item_id == tray::item::kResume) {
    set_paused(app, item_id == tray::item::kPause);
  } else if (item_id == tray::item::kWeb) {
    (void)open_external_url(kWebAppUrl, app->opener());
  } else if (item_id == tray::item::kAddResume) {
    if (auto added = app->collaborators().add_resume_from_dialog(app); !added) {
      log::warn(log::target::kLib, "add resume failed: {}", added.error());
    }
  } else if (item_id == tray::item::kQuit) {
    shutdown(app, ShutdownAction::Exit);
  }
}

void refresh_tray(const AppHandle& app, std::stop_token stop) {
  // Touched only by this task and by the main-thread work it waits for; shared so that work that runs
  // after a stop still has it.
  const auto memory = std::make_shared<tray::RefresherMemory>();
  auto& state = *app->worker_state;
  const core::Clock& clock = app->clock();
  // Ticks come one tick period apart only while there is something to show on each: a turning arc, an
  // icon not yet drawn. Otherwise nothing can change the icon, the menu text or the keep-awake guard but a
  // write that changes what they show, so the refresher waits for one; while the panel is visible it also
  // looks at the view once a period and pushes it when it changed.
  const auto shows = state.watch(snapshot_of);
  std::optional<core::MonoTime> next_view_look;
  core::repeat_on_changes(shows.changes(), clock, stop, app->timings().tray_tick, [&] {
    const std::uint32_t tick = memory->next_tick();
    const tray::RunSnapshot snapshot = snapshot_of(*state.read());
    const tray::TrayLook look = tray::look_for(snapshot, tick);
    const bool busy = tray::keeps_awake(snapshot);
    app->keep_awake_guard->with([busy](awake::KeepAwake& guard) {
      if (guard.busy == busy) return;
      guard.busy = busy;
      awake::apply(guard);
    });
    const auto shown = on_main(
        app->shell(),
        [shell = &app->shell(), memory, look, held = snapshot.held, needed = tray::resume_needed(snapshot)] {
          return show_tick(*shell, *memory, look, held, needed);
        },
        stop);
    if (!shown) return core::NextPass::end();
    if (!shown->panel_visible) {
      next_view_look.reset();
    } else if (!next_view_look || clock.now() >= *next_view_look) {
      (void)app->collaborators().push_changed_state(app);
      next_view_look = clock.deadline_after(app->timings().panel_push_every);
    }
    if (tray::turns(snapshot) || !shown->icon_current) return core::NextPass::soon();
    return next_view_look ? core::NextPass::on_change_or(*next_view_look) : core::NextPass::on_change();
  });
}

}  // namespace ombrel::lib
