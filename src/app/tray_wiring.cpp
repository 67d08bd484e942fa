#include "app/tray_wiring.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "app/external_url.hpp"
#include "app/main_thread.hpp"
#include "app/panel_reveal.hpp"
#include "app/placement.hpp"
#include "app/shutdown.hpp"
#include "awake/keep_awake.hpp"
#include "core/identity.hpp"
#include "core/log/log.hpp"
#include "core/runtime/change_signal.hpp"
#include "tray_icon/icon.hpp"
#include "tray_icon/menu.hpp"
#include "tray_icon/refresher.hpp"

namespace ombrel::app {
namespace {

tray_icon::RunSnapshot snapshot_of(const worker::WorkerState& state) {
  return {.paired = has_device_token(state),
          .paused = state.run.paused,
          .working = state.run.stage > worker::WorkStage::Idle,
          .handoff_filling = state.handoff.fill.has_value(),
          .has_error = state.run.last_error_code.has_value(),
          .held = state.jobs.held.size(),
          .queued = state.jobs.queue.size(),
          .resume_breaker = state.jobs.resume_breaker};
}

void set_paused(const AppHandle& app, bool paused) {
  app->worker_state->lock()->run.paused = paused;
  const api::ApiClient api = app->worker_state->lock()->api;
  if (api.device_token()) (void)app->collaborators().queue_state(api, paused ? "pause" : "resume");
  app->collaborators().push_state(app);
}

// One tick's work on the main thread: icon, tooltip and menu text. Returns whether the icon shows the
// look (drawn now or before); false while the tray icon can't be found.
bool show_tick(platform::WindowShell& shell, tray_icon::RefresherMemory& memory,
               const tray_icon::TrayLook& look, std::string_view tooltip, bool resume_needed) {
  bool icon_current = !memory.needs_redraw(look, tooltip);
  if (const auto icon = shell.find_tray(tray_icon::kTrayId); icon && !icon_current) {
    (void)icon->set_icon(tray_icon::draw_icon(look.state, look.frame));
    (void)icon->set_icon_as_template(true);
    (void)icon->set_tooltip(std::string(tooltip));
    memory.drawn(look, tooltip);
    icon_current = true;
  }
  if (const auto text = memory.menu_text_change(resume_needed)) {
    if (const auto icon = shell.find_tray(tray_icon::kTrayId)) {
      (void)icon->set_menu_item_text(tray_icon::item::kAddResume, std::string(*text));
    }
  }
  return icon_current;
}

// What the page was sent while the panel is visible, and when it may be sent the view next.
class PagePushes {
 public:
  // The panel is hidden: the next time it shows, its view is looked at again at once.
  void hidden() {
    looked_ = false;
    moves_on_ = core::kNoDeadline;
  }

  // A pass while the panel is visible, `writes` being the generation of the state's writes it started
  // from. Sends the page its view when something may have changed it since the last look and the last
  // push is a period back; returns by when the next pass must look again (kNoDeadline: at a write).
  core::MonoTime look(const AppHandle& app, core::ChangeSignal::Generation writes, core::MonoTime now) {
    const bool stale = !looked_ || looked_at_ != writes || now >= moves_on_;
    if (stale && now < next_push_) return next_push_;
    if (stale) {
      looked_ = true;
      looked_at_ = writes;
      if (app->collaborators().push_changed_state(app)) {
        next_push_ = app->clock().deadline_after(app->timings().panel_push_every);
      }
      const auto& changes_in = app->collaborators().view_changes_in;
      const auto moves_in =
          changes_in ? changes_in(*app->worker_state->read(), app->clock().wall_now()) : std::nullopt;
      moves_on_ = moves_in ? app->clock().deadline_after(*moves_in) : core::kNoDeadline;
    }
    return std::max(moves_on_, next_push_);
  }

 private:
  bool looked_ = false;
  core::ChangeSignal::Generation looked_at_ = 0;
  // When the view last looked at moves on by itself; kNoDeadline: never.
  core::MonoTime moves_on_ = core::kNoDeadline;
  core::MonoTime next_push_ = core::MonoTime::min();
};

}  // namespace

platform::Status create_tray(const AppHandle& app) {
  platform::TraySpec spec;
  spec.id = std::string(tray_icon::kTrayId);
  spec.title = std::string(identity::kProductName);
  spec.icon = tray_icon::draw_icon(tray_icon::TrayIconState::Disc, 0);
  spec.icon_is_template = true;
  spec.tooltip = std::string(tray_icon::kInitialTooltip);
  spec.menu = tray_icon::menu_items();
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
    hide_panel(app, *window);
    return;
  }
  // A click soon after the start, before the page drew, waits for it as the start's own show does.
  show_panel_once_drawn(app);
}

void show_panel(const AppHandle& app, platform::Window& window) {
  const bool was_visible = window.is_visible().value_or(false);
  // What changed while the panel was hidden was sent to nobody: the page gets its view before the window
  // shows, and the window comes into view with a frame its page drew since (the view goes first, as the
  // shell hands posted work over before it draws).
  if (!was_visible) (void)app->collaborators().push_changed_state(app);
  // The page's last height request while the panel was hidden takes effect now.
  size_panel(window, app->panel_height.load(std::memory_order_relaxed));
  (void)window.show();
  app->panel_visible.store(true);
  keep_panel_on_screen(window);
  (void)window.set_focus();
  // The needs-you list is fetched for a panel that has just opened.
  if (!was_visible) app->panel_shown.raise();
  // The refresher, waiting for a change, looks at once: a visible panel gets the state pushed.
  app->worker_state->mark_changed();
}

void hide_panel(const AppHandle& app, platform::Window& window) {
  (void)window.hide();
  app->panel_visible.store(false);
}

void on_tray_menu(const AppHandle& app, std::string_view item_id) {
  if (item_id == tray_icon::item::kPause || item_id == tray_icon::item::kResume) {
    set_paused(app, item_id == tray_icon::item::kPause);
  } else if (item_id == tray_icon::item::kWeb) {
    (void)open_external_url(kWebAppUrl, app->opener());
  } else if (item_id == tray_icon::item::kAddResume) {
    if (auto added = app->collaborators().add_resume_from_dialog(app); !added) {
      log::warn(log::target::kLib, "add resume failed: {}", added.error());
    }
  } else if (item_id == tray_icon::item::kQuit) {
    shutdown(app, ShutdownAction::Exit);
  }
}

void refresh_tray(const AppHandle& app, std::stop_token stop) {
  // Touched only by this task and by the main-thread work it waits for; shared so that work that runs
  // after a stop still has it.
  const auto memory = std::make_shared<tray_icon::RefresherMemory>();
  auto& state = *app->worker_state;
  const core::Clock& clock = app->clock();
  const Timings& timings = app->timings();
  // Ticks come one tick period apart only while there is something to show on each: a turning arc, an
  // icon not yet drawn. Otherwise nothing can change the icon, the menu text or the keep-awake guard but a
  // write that changes what they show, so the refresher waits for one. While the panel is visible any
  // write may change the page's view, so it waits for every write instead, and for the moment the view
  // moves on by itself (a countdown): the page is sent the view when it changed, at most once a period.
  // Showing the panel is marked on the state, which wakes it either way.
  const auto shows = state.watch(snapshot_of);
  PagePushes page;
  for (;;) {
    // Taken before the pass looks: a write while it runs brings the next pass at once.
    const core::ChangeSignal::Generation seen_shows = shows.changes().generation();
    const core::ChangeSignal::Generation seen_writes = state.changes().generation();
    const std::uint32_t tick = memory->next_tick();
    const tray_icon::RunSnapshot snapshot = snapshot_of(*state.read());
    const tray_icon::TrayLook look = tray_icon::look_for(snapshot, tick);
    const bool busy = tray_icon::keeps_awake(snapshot);
    app->keep_awake_guard->with([busy](awake::KeepAwake& guard) {
      if (guard.busy == busy) return;
      guard.busy = busy;
      awake::apply(guard);
    });
    // The main thread is asked only when the icon or the menu text has something to show; the panel's
    // visibility is read here, so a write that changes only the page's view costs it nothing.
    const std::string_view tooltip = tray_icon::tooltip_for(look.state, snapshot.held);
    const bool needed = tray_icon::resume_needed(snapshot);
    bool icon_current = !memory->needs_redraw(look, tooltip);
    if (!icon_current || memory->menu_text_differs(needed)) {
      const auto shown = on_main(
          app->shell(),
          [shell = &app->shell(), memory, look, tooltip, needed] {
            return show_tick(*shell, *memory, look, tooltip, needed);
          },
          stop);
      if (!shown) return;
      icon_current = *shown;
    }
    if (stop.stop_requested()) return;
    const bool panel_visible = app->panel_visible.load();

    const core::MonoTime now = clock.now();
    core::MonoTime deadline = core::kNoDeadline;
    if (tray_icon::turns(snapshot) || !icon_current) deadline = now + timings.tray_tick;
    const core::ChangeSignal* wake = &shows.changes();
    core::ChangeSignal::Generation seen = seen_shows;
    if (!panel_visible) {
      page.hidden();
    } else {
      wake = &state.changes();
      seen = seen_writes;
      deadline = std::min(deadline, page.look(app, seen_writes, now));
    }
    // Passes stay a tick period apart, whatever wakes them.
    const core::MonoTime earliest = now + timings.tray_tick;
    if (deadline > earliest &&
        wake->wait_until(clock, deadline, seen, stop) == core::ChangeSignal::Wake::Stopped)
      return;
    if (!clock.sleep_until(earliest, stop)) return;
  }
}

}  // namespace ombrel::app
