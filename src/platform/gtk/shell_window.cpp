#include "platform/gtk/shell_window.hpp"

#include <X11/Xlib.h>
#include <fmt/format.h>
#include <gdk/gdkx.h>
// Xlib names its result type with a macro, which would hide ours.
#undef Status

#include <chrono>
#include <cmath>
#include <cstring>
#include <span>
#include <utility>

#include "core/log/log.hpp"

namespace ombrel::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* kClosedWindow = "the window is closed";
// Where an unseen window stands when the desktop does not composite: left of and above every screen.
constexpr int kAwayPosition = -10000;
// A page that has left a question unanswered this long is taken to have stopped answering: far longer than
// a loaded machine keeps a live page from its next frame.
constexpr auto kUnansweredWait = 30s;
// How often a window that waits for a fitting frame looks at its page's questions.
constexpr auto kWaitCheckEvery = 1000ms;
// Answered once the page has run two animation frames, so it has drawn since the question was put.
constexpr const char* kTwoFramesBody =
    "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));";
// Answered by any live page.
constexpr const char* kSignOfLifeBody = "return 0;";
// Tells the page, before it is drawn, that its window is an opaque box (the desktop does not composite).
constexpr const char* kOpaqueWindowScript = "document.documentElement.dataset.opaqueWindow = '';";

std::uint32_t pixel_at(const unsigned char* data, int stride, int x, int y) {
  std::uint32_t pixel = 0;
  std::memcpy(&pixel, data + static_cast<std::ptrdiff_t>(y) * stride + static_cast<std::ptrdiff_t>(x) * 4,
              sizeof pixel);
  return pixel;
}

// Whether a picture of the view shows anything but its background: a page without its view yet does not.
bool shows_anything(cairo_surface_t* picture) {
  const unsigned char* data = cairo_image_surface_get_data(picture);
  const int stride = cairo_image_surface_get_stride(picture);
  const int columns = cairo_image_surface_get_width(picture);
  const int rows = cairo_image_surface_get_height(picture);
  if (data == nullptr || columns <= 0 || rows <= 0) return false;
  const std::uint32_t background = pixel_at(data, stride, 0, rows - 1);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < columns; ++x) {
      if (pixel_at(data, stride, x, y) != background) return true;
    }
  }
  return false;
}

// Whether a picture of the view (its whole size) fits a window of `height` logical pixels: content down to
// its last row and nothing below it. A view drawn to its bottom fits when it shows anything at all (an
// empty view is a single colour, its background).
bool fits(cairo_surface_t* picture, int height) {
  const unsigned char* data = cairo_image_surface_get_data(picture);
  const int stride = cairo_image_surface_get_stride(picture);
  const int columns = cairo_image_surface_get_width(picture);
  const int rows = cairo_image_surface_get_height(picture);
  if (data == nullptr || columns <= 0 || rows <= 0) return false;
  double scale = 1;
  cairo_surface_get_device_scale(picture, &scale, nullptr);
  const int last = static_cast<int>(std::lround(height * scale)) - 1;
  if (last < 0) return false;
  const std::uint32_t background = pixel_at(data, stride, 0, rows - 1);
  const auto row_is_background = [&](int y) {
    for (int x = 0; x < columns; ++x) {
      if (pixel_at(data, stride, x, y) != background) return false;
    }
    return true;
  };
  if (last >= rows - 1) return shows_anything(picture);
  for (int y = last + 1; y < rows; ++y) {
    if (!row_is_background(y)) return false;
  }
  return !row_is_background(last);
}

std::int32_t to_physical(int logical, int scale) { return static_cast<std::int32_t>(logical) * scale; }

PhysicalRect physical_rect(const GdkRectangle& r, int scale) {
  return {{to_physical(r.x, scale), to_physical(r.y, scale)},
          {static_cast<std::uint32_t>(std::max(0, r.width) * scale),
           static_cast<std::uint32_t>(std::max(0, r.height) * scale)}};
}

}  // namespace

Monitor describe_monitor(GdkMonitor* monitor) {
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geometry;
  GdkRectangle workarea;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &workarea);
  const char* model = gdk_monitor_get_model(monitor);
  return Monitor{model ? model : "", physical_rect(geometry, scale), physical_rect(workarea, scale),
                 static_cast<double>(scale)};
}

ShellWindow::ShellWindow(GtkWindowShell& shell, const WindowSpec& spec, WebKitWebContext* context,
                         WebKitUserContentManager* content)
    : shell_(shell), label_(spec.label) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_ref_sink(window_);
  gtk_window_set_title(window_, spec.title.c_str());
  gtk_window_set_decorated(window_, spec.decorated);
  resizable_ = spec.resizable;
  gtk_window_set_skip_taskbar_hint(window_, spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(window_, spec.skip_taskbar);
  gtk_window_set_focus_on_map(window_, spec.focus_on_show);
  width_ = view_width_ = static_cast<int>(std::lround(spec.inner_size.width));
  height_ = view_height_ = static_cast<int>(std::lround(spec.inner_size.height));
  gtk_window_set_default_size(window_, width_, height_);
  fix_size();

  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
  composited_ = gdk_screen_is_composited(screen) != FALSE;
  const bool transparent = spec.transparent && composited_;
  if (transparent) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
      gtk_widget_set_visual(GTK_WIDGET(window_), visual);
    gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
  } else if (spec.transparent) {
    WebKitUserScript* opaque =
        webkit_user_script_new(kOpaqueWindowScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, opaque);
    webkit_user_script_unref(opaque);
  }

  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, shell.options_.developer_extras);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The page is one small box that the web process paints itself. Composited through GL (a software
  // renderer where there is no GPU) its web process took some 60 MB more and drew its first frame after
  // mapping hundreds of milliseconds later.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  if (resizable_) {
    // The person sizes it: the page follows the window.
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  } else {
    // The window shows the top of a view that keeps its size, so a new height needs no new layout.
    GtkWidget* holder = gtk_layout_new(nullptr, nullptr);
    gtk_layout_put(GTK_LAYOUT(holder), GTK_WIDGET(view_), 0, 0);
    gtk_widget_set_size_request(GTK_WIDGET(view_), view_width_, view_height_);
    gtk_layout_set_size(GTK_LAYOUT(holder), static_cast<guint>(view_width_),
                        static_cast<guint>(view_height_));
    gtk_container_add(GTK_CONTAINER(window_), holder);
    gtk_widget_show(holder);
  }
  gtk_widget_show(GTK_WIDGET(view_));
  // Realized while hidden, so the page loads and runs before the window is first shown.
  gtk_widget_realize(GTK_WIDGET(window_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale_changed), this);
  // GTK sets the screen's font resolution from this setting before anyone else hears of it.
  g_signal_connect(gtk_settings_get_for_screen(screen), "notify::gtk-xft-dpi",
                   G_CALLBACK(on_text_scale_changed), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  GdkFrameClock* clock = gdk_window_get_frame_clock(gtk_widget_get_window(GTK_WIDGET(window_)));
  g_signal_connect(clock, "before-paint", G_CALLBACK(on_before_paint), this);
  // After GTK has given the widgets their sizes, before it paints.
  g_signal_connect_after(clock, "layout", G_CALLBACK(on_layout), this);
  g_signal_connect(clock, "after-paint", G_CALLBACK(on_after_paint), this);

  page_uri_ = fmt::format("{}{}", kPageOrigin, spec.page.starts_with('/') ? spec.page : "/" + spec.page);
  webkit_web_view_load_uri(view_, page_uri_.c_str());
  if (spec.visible) (void)show();
}

ShellWindow::~ShellWindow() {
  stop_waiting();
  if (window_) {
    release_frames();
    drop_backdrop();
    g_signal_handlers_disconnect_by_data(
        gdk_window_get_frame_clock(gtk_widget_get_window(GTK_WIDGET(window_))), this);
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(
        gtk_settings_get_for_screen(gtk_widget_get_screen(GTK_WIDGET(window_))), this);
    gtk_widget_destroy(GTK_WIDGET(window_));
    g_object_unref(window_);
  }
}

Status ShellWindow::check_thread() const {
  if (!shell_.is_main_thread()) return failure("window calls belong on the main thread");
  if (!window_) return failure(kClosedWindow);
  return {};
}

Result<bool> ShellWindow::is_visible() const {
  if (auto s = check_thread(); !s) return std::unexpected(s.error());
  return showing_ == Showing::Revealing || showing_ == Showing::Shown;
}

bool ShellWindow::away() const { return !composited_ && showing_ == Showing::Revealing; }

bool ShellWindow::settling() const {
  return showing_ == Showing::Revealing || (showing_ == Showing::Shown && resize_waiting_);
}

void ShellWindow::map_unseen() {
  if (composited_) {
    // Drawn by the compositor with nothing of it showing; clicks go through it.
    gdk_window_set_opacity(gtk_widget_get_window(GTK_WIDGET(window_)), 0.0);
    cairo_region_t* nothing = cairo_region_create();
    gtk_widget_input_shape_combine_region(GTK_WIDGET(window_), nothing);
    cairo_region_destroy(nothing);
  } else {
    // It comes back where it was last seen: GTK's answer for a hidden window is where it was last moved
    // while hidden, which was away.
    if (last_position_) {
      const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
      place_x_ = last_position_->x / scale;
      place_y_ = last_position_->y / scale;
    } else {
      gtk_window_get_position(window_, &place_x_, &place_y_);
    }
    gtk_window_move(window_, kAwayPosition, kAwayPosition);
    // At once: GTK, taking it for away already, may leave it where it stands.
    gdk_window_move(gtk_widget_get_window(GTK_WIDGET(window_)), kAwayPosition, kAwayPosition);
  }
  gtk_widget_show(GTK_WIDGET(window_));
}

Status ShellWindow::show() {
  if (auto s = check_thread(); !s) return s;
  if (showing_ != Showing::Hidden) return {};
  // A page given up after its web process kept ending gets its whole chance again when the window is asked
  // for: the window comes into view once the page has drawn.
  if (page_ended_) {
    reloads_.refill();
    load_page_anew();
  }
  showing_ = Showing::Revealing;
  map_unseen();
  wait_for_a_fitting_frame();
  return {};
}

void ShellWindow::wait_for_a_fitting_frame() {
  // Frames drawn at another size say nothing of this one: the question is put once the view is laid out.
  frame_question_.reset();
  if (reloading_) reload_waited_since_ = std::chrono::steady_clock::now();
  if (wait_check_ == 0)
    wait_check_ = g_timeout_add(static_cast<guint>(kWaitCheckEvery.count()), &on_wait_check, this);
  // A frame drawn before counts too: one more paint looks at what the view shows now.
  gtk_widget_queue_draw(GTK_WIDGET(window_));
}

void ShellWindow::stop_waiting() {
  if (wait_check_ != 0) g_source_remove(std::exchange(wait_check_, 0));
  frame_question_.reset();
}

std::shared_ptr<ShellWindow::Question> ShellWindow::ask_page(const char* body,
                                                             void (*answered)(ShellWindow&)) {
  struct Asked {
    std::weak_ptr<Question> question;
    ShellWindow* window;
    void (*answered)(ShellWindow&);
  };
  auto question = std::make_shared<Question>();
  webkit_web_view_call_async_javascript_function(
      view_, body, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<Asked> asked(static_cast<Asked*>(data));
        GError* error = nullptr;
        if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                                    result, &error))
          g_object_unref(value);
        // A failed script is an answer too; a web process that ended says so by its own signal.
        g_clear_error(&error);
        // A question the window no longer holds (it is gone, or asked anew) is answered to nobody.
        const auto held = asked->question.lock();
        if (!held) return;
        held->answered = true;
        if (asked->answered) asked->answered(*asked->window);
      },
      new Asked{question, this, answered});
  return question;
}

void ShellWindow::load_page_anew() {
  page_ended_ = false;
  reloading_ = true;
  reload_waited_since_ = std::chrono::steady_clock::now();
  if (showing_ == Showing::Shown && !resize_waiting_) {
    // The screen keeps the old page's last frame rather than an empty view.
    resize_waiting_ = true;
    hold_frames();
  }
  // An answer of the old page's web process says nothing of the new one.
  if (settling()) wait_for_a_fitting_frame();
  webkit_web_view_load_uri(view_, page_uri_.c_str());
}

std::optional<std::string> ShellWindow::page_lost_reason() const {
  if (page_ended_) return "its web process ended";
  if (reloading_ && std::chrono::steady_clock::now() - reload_waited_since_ >= kUnansweredWait)
    return fmt::format("its page, loaded anew, showed nothing for {} s", kUnansweredWait.count());
  if (frame_question_ && !frame_question_->answered &&
      std::chrono::steady_clock::now() - frame_question_->asked >= kUnansweredWait)
    return fmt::format("it left a question unanswered for {} s", kUnansweredWait.count());
  return std::nullopt;
}

void ShellWindow::settle_anyway(std::string_view why) {
  log::info(log::target::kLib, "the {} window's page drew no frame that fits {}x{} ({}); {} it anyway",
            label_, width_, height_, why, showing_ == Showing::Revealing ? "showing" : "resizing");
  settle(view_picture().get());
}

PageHealth ShellWindow::page_health() {
  if (!window_ || page_ended_) return PageHealth::Ended;
  if (health_question_ && !health_question_->answered) {
    return std::chrono::steady_clock::now() - health_question_->asked >= kUnansweredWait
               ? PageHealth::NotAnswering
               : PageHealth::Answering;
  }
  health_question_ = ask_page(kSignOfLifeBody, nullptr);
  return PageHealth::Answering;
}

ShellWindow::SurfacePtr ShellWindow::view_picture() const {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  const int width = gtk_widget_get_allocated_width(GTK_WIDGET(view_));
  const int height = gtk_widget_get_allocated_height(GTK_WIDGET(view_));
  if (gdk == nullptr || width <= 0 || height <= 0) return {};
  SurfacePtr picture(gdk_window_create_similar_image_surface(gdk, CAIRO_FORMAT_ARGB32, width, height, 0));
  cairo_t* cr = cairo_create(picture.get());
  gtk_widget_draw(GTK_WIDGET(view_), cr);
  cairo_destroy(cr);
  cairo_surface_flush(picture.get());
  return picture;
}

void ShellWindow::settle(cairo_surface_t* picture) {
  stop_waiting();
  reloading_ = false;
  const bool coming = showing_ == Showing::Revealing;
  const bool was_away = away();
  showing_ = Showing::Shown;
  resize_waiting_ = false;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  fix_size();
  gtk_window_resize(window_, width_, height_);
  if (!composited_ && picture && GDK_IS_X11_WINDOW(gdk)) hold_backdrop(picture);
  if (was_away) {
    gtk_window_move(window_, place_x_, place_y_);
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    // Coming back is not a move.
    last_position_ = PhysicalPosition{to_physical(place_x_, scale), to_physical(place_y_, scale)};
  }
  // At once, not at GTK's next layout: the server paints the backdrop as it applies the size.
  gdk_window_resize(gdk, width_, height_);
  if (backdrop_) {
    // What stays in view is repainted with it too.
    XClearArea(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), 0, 0, 0, 0, False);
  }
  if (coming && composited_) {
    // Made opaque once GTK has painted this frame: the compositor then holds the drawn window, which
    // appears whole.
    opaque_after_paint_ = true;
    gdk_frame_clock_request_phase(gdk_window_get_frame_clock(gdk), GDK_FRAME_CLOCK_PHASE_PAINT);
  }
  if (coming && std::exchange(focus_when_shown_, false))
    gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
  gdk_display_flush(gtk_widget_get_display(GTK_WIDGET(window_)));
  release_frames();
}

void ShellWindow::hold_frames() {
  if (frames_held_) return;
  frames_held_ = true;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  // GTK paints nothing new into the window meanwhile; the clock still ticks, so each frame is looked at.
  gdk_window_freeze_updates(gdk);
  gdk_frame_clock_begin_updating(gdk_window_get_frame_clock(gdk));
}

void ShellWindow::release_frames() {
  if (!frames_held_) return;
  frames_held_ = false;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  gdk_frame_clock_end_updating(gdk_window_get_frame_clock(gdk));
  gdk_window_thaw_updates(gdk);
}

void ShellWindow::hold_backdrop(cairo_surface_t* picture) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  SurfacePtr backdrop(gdk_window_create_similar_surface(gdk, CAIRO_CONTENT_COLOR, view_width_, view_height_));
  cairo_t* cr = cairo_create(backdrop.get());
  cairo_set_source_surface(cr, picture, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(backdrop.get());
  // GDK hands a window's background to the X server, though it no longer wants callers to set one.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (!backdrop_) {
    if (cairo_pattern_t* before = gdk_window_get_background_pattern(gdk))
      background_before_.reset(cairo_pattern_reference(before));
  }
  const PatternPtr pattern(cairo_pattern_create_for_surface(backdrop.get()));
  gdk_window_set_background_pattern(gdk, pattern.get());
  G_GNUC_END_IGNORE_DEPRECATIONS
  backdrop_ = std::move(backdrop);
}

void ShellWindow::drop_backdrop() {
  if (!backdrop_) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gdk_window_set_background_pattern(gtk_widget_get_window(GTK_WIDGET(window_)), background_before_.get());
  G_GNUC_END_IGNORE_DEPRECATIONS
  background_before_.reset();
  backdrop_.reset();
}

Status ShellWindow::hide() {
  if (auto s = check_thread(); !s) return s;
  const bool was_away = away();
  const bool unseen = showing_ == Showing::Revealing || opaque_after_paint_;
  opaque_after_paint_ = false;
  stop_waiting();
  drop_backdrop();
  focus_when_shown_ = false;
  resize_waiting_ = false;
  release_frames();
  gtk_widget_hide(GTK_WIDGET(window_));
  if (was_away) gtk_window_move(window_, place_x_, place_y_);
  if (composited_ && unseen) {
    gtk_widget_input_shape_combine_region(GTK_WIDGET(window_), nullptr);
    gdk_window_set_opacity(gtk_widget_get_window(GTK_WIDGET(window_)), 1.0);
  }
  // A size that waited for a frame is the size it is shown at next.
  fix_size();
  gtk_window_resize(window_, width_, height_);
  showing_ = Showing::Hidden;
  return {};
}

Status ShellWindow::set_focus() {
  if (auto s = check_thread(); !s) return s;
  if (showing_ == Showing::Revealing) {
    focus_when_shown_ = true;
    return {};
  }
  gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
  return {};
}

// A window that waits for a fitting frame looks at each frame of its page after GTK has laid it out and
// before GTK paints it: a window whose page got shorter takes its height before the shorter page is painted.
void ShellWindow::on_before_paint(GdkFrameClock* clock, gpointer self) {
  auto* window = static_cast<ShellWindow*>(self);
  if (window->window_ && window->settling())
    gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_LAYOUT);
}

void ShellWindow::on_layout(GdkFrameClock*, gpointer self) {
  auto* window = static_cast<ShellWindow*>(self);
  if (!window->window_ || !window->settling()) return;
  // The person sizes a resizable window: its view is the window's size, which must be the one asked for.
  if (window->resizable_ && gtk_widget_get_allocated_height(GTK_WIDGET(window->view_)) != window->height_)
    return;
  const SurfacePtr picture = window->view_picture();
  if (window->reloading_) {
    // A page loaded anew shows nothing until it has its view: its frames before that say nothing of it.
    if (!picture || !shows_anything(picture.get())) return;
    window->reloading_ = false;
    log::info(log::target::kLib, "the {} window's page, loaded anew, shows its view", window->label_);
  }
  // A view that comes into view holds the frame it drew last, maybe before the window was hidden: a hidden
  // page draws nothing. Its pictures count once the page has drawn since the show.
  const bool drawn_since_shown = window->showing_ != Showing::Revealing ||
                                 (window->frame_question_ && window->frame_question_->answered);
  if (drawn_since_shown && picture && fits(picture.get(), window->height_)) {
    window->settle(picture.get());
    return;
  }
  if (!window->frame_question_) {
    // Once it answers, the page has drawn at this size since: what the view shows then is what it draws.
    window->frame_question_ = window->ask_page(kTwoFramesBody, [](ShellWindow& asker) {
      if (asker.window_ && asker.settling())
        gdk_frame_clock_request_phase(
            gdk_window_get_frame_clock(gtk_widget_get_window(GTK_WIDGET(asker.window_))),
            GDK_FRAME_CLOCK_PHASE_LAYOUT);
    });
  } else if (window->frame_question_->answered) {
    window->settle_anyway("it drew frames at that size");
  }
}

void ShellWindow::on_after_paint(GdkFrameClock*, gpointer self) {
  auto* window = static_cast<ShellWindow*>(self);
  if (!window->window_ || !std::exchange(window->opaque_after_paint_, false)) return;
  gtk_widget_input_shape_combine_region(GTK_WIDGET(window->window_), nullptr);
  gdk_window_set_opacity(gtk_widget_get_window(GTK_WIDGET(window->window_)), 1.0);
}

gboolean ShellWindow::on_wait_check(gpointer self) {
  auto* window = static_cast<ShellWindow*>(self);
  const auto lost = window->page_lost_reason();
  if (!lost) return G_SOURCE_CONTINUE;
  window->wait_check_ = 0;
  window->settle_anyway(*lost);
  return G_SOURCE_REMOVE;
}

void ShellWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                            gpointer self) {
  auto* window = static_cast<ShellWindow*>(self);
  window->page_ended_ = true;
  log::warn(log::target::kLib, "the {} window's web process ended: {}", window->label_,
            reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "it crashed"
            : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it exceeded its memory limit"
                                                                 : "it was ended");
  if (!window->window_) return;
  if (window->reloads_.take()) {
    log::info(log::target::kLib, "the {} window's page is loaded anew", window->label_);
    window->load_page_anew();
    return;
  }
  window->reloading_ = false;
  log::error(log::target::kLib,
             "the {} window's web process ended again after {} reloads within {} s; its page is given up "
             "until the window is shown again",
             window->label_, window->reloads_.reloads(),
             std::chrono::duration_cast<std::chrono::seconds>(window->reloads_.within()).count());
  WindowEvent event{PageGivenUp{}};
  window->shell_.deliver_window_event(*window, event);
  if (window->window_ && window->settling()) window->settle_anyway("its web process ended");
}

void ShellWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A page loaded anew runs in a live web process.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<ShellWindow*>(self)->page_ended_ = false;
}

std::optional<PhysicalRect> ShellWindow::mapped_frame() const {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!gdk || !gtk_widget_get_mapped(GTK_WIDGET(window_))) return std::nullopt;
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk, &frame);
  return physical_rect(frame, gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
}

Result<PhysicalPosition> ShellWindow::outer_position() const {
  if (auto s = check_thread(); !s) return std::unexpected(s.error());
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  if (away()) return PhysicalPosition{to_physical(place_x_, scale), to_physical(place_y_, scale)};
  if (const auto frame = mapped_frame()) return frame->position;
  int x = 0;
  int y = 0;
  gtk_window_get_position(window_, &x, &y);
  return PhysicalPosition{to_physical(x, scale), to_physical(y, scale)};
}

Result<PhysicalSize> ShellWindow::outer_size() const {
  if (auto s = check_thread(); !s) return std::unexpected(s.error());
  if (const auto frame = mapped_frame()) return frame->size;
  return inner_size();
}

Result<PhysicalSize> ShellWindow::inner_size() const {
  if (auto s = check_thread(); !s) return std::unexpected(s.error());
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  int width = 0;
  int height = 0;
  gtk_window_get_size(window_, &width, &height);
  return PhysicalSize{static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale)};
}

Status ShellWindow::set_position(PhysicalPosition position) {
  if (auto s = check_thread(); !s) return s;
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  // GTK places windows in logical pixels; a position between two of them rounds down.
  const int x = static_cast<int>(std::floor(static_cast<double>(position.x) / scale));
  const int y = static_cast<int>(std::floor(static_cast<double>(position.y) / scale));
  if (away()) {
    place_x_ = x;
    place_y_ = y;
    return {};
  }
  gtk_window_move(window_, x, y);
  return {};
}

Status ShellWindow::set_inner_size(LogicalSize size) {
  if (auto s = check_thread(); !s) return s;
  if (!(size.width >= 1 && size.height >= 1 && size.width <= 100000 && size.height <= 100000)) {
    return failure(fmt::format("invalid window size {}x{}", size.width, size.height));
  }
  const int width = static_cast<int>(std::lround(size.width));
  const int height = static_cast<int>(std::lround(size.height));
  if (width == width_ && height == height_) return {};
  width_ = width;
  height_ = height;
  if (!resizable_ && (width > view_width_ || height > view_height_)) {
    view_width_ = std::max(view_width_, width);
    view_height_ = std::max(view_height_, height);
    apply_view_size();
  }
  if (showing_ == Showing::Shown && !resizable_) {
    // Applied with the page's first frame that fits it; the frames before it are not shown (a page may
    // draw one in parts).
    resize_waiting_ = true;
    hold_frames();
    wait_for_a_fitting_frame();
    return {};
  }
  // Nobody sees it yet: the new size is taken now, and a window coming into view waits for a frame at it.
  fix_size();
  gtk_window_resize(window_, width_, height_);
  return {};
}

Status ShellWindow::set_view_size(LogicalSize size) {
  if (auto s = check_thread(); !s) return s;
  if (!(size.width >= 1 && size.height >= 1 && size.width <= 100000 && size.height <= 100000)) {
    return failure(fmt::format("invalid view size {}x{}", size.width, size.height));
  }
  if (resizable_) return {};
  const int width = std::max(width_, static_cast<int>(std::lround(size.width)));
  const int height = std::max(height_, static_cast<int>(std::lround(size.height)));
  if (width == view_width_ && height == view_height_) return {};
  view_width_ = width;
  view_height_ = height;
  apply_view_size();
  return {};
}

void ShellWindow::apply_view_size() {
  gtk_widget_set_size_request(GTK_WIDGET(view_), view_width_, view_height_);
  gtk_layout_set_size(GTK_LAYOUT(gtk_widget_get_parent(GTK_WIDGET(view_))), static_cast<guint>(view_width_),
                      static_cast<guint>(view_height_));
}

Result<double> ShellWindow::page_zoom() const {
  if (auto s = check_thread(); !s) return std::unexpected(s.error());
  // GTK keeps the screen's font resolution (the desktop's, times GDK_DPI_SCALE); WebKit zooms the page by
  // it over the standard 96, and by the view's zoom level on top.
  const double resolution = gdk_screen_get_resolution(gtk_widget_get_screen(GTK_WIDGET(window_)));
  const double text_scale = resolution > 0 ? resolution / 96.0 : 1.0;
  return text_scale * webkit_web_view_get_zoom_level(view_);
}

Result<double> ShellWindow::scale_factor() const {
  if (auto s = check_thread(); !s) return std::unexpected(s.error());
  return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
}

Result<std::optional<Monitor>> ShellWindow::current_monitor() const {
  if (auto s = check_thread(); !s) return std::unexpected(s.error());
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  GdkMonitor* monitor = nullptr;
  if (away()) {
    monitor = gdk_display_get_monitor_at_point(display, place_x_, place_y_);
  } else if (gdk && gtk_widget_get_mapped(GTK_WIDGET(window_))) {
    monitor = gdk_display_get_monitor_at_window(display, gdk);
  } else {
    int x = 0;
    int y = 0;
    gtk_window_get_position(window_, &x, &y);
    monitor = gdk_display_get_monitor_at_point(display, x, y);
  }
  if (!monitor) return std::optional<Monitor>{};
  return std::optional<Monitor>{describe_monitor(monitor)};
}

void ShellWindow::fix_size() {
  if (resizable_) return;
  // The person can't resize it: its smallest and largest size are the size the worker gives it. (GTK's own
  // non-resizable mode would also refuse the worker's later sizes.)
  GdkGeometry hints{};
  hints.min_width = hints.max_width = width_;
  hints.min_height = hints.max_height = height_;
  const auto which = static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE);
  gtk_window_set_geometry_hints(window_, nullptr, &hints, which);
  // Given to a mapped window at once too: a window manager refuses a size outside the hints it has.
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
      gdk && gtk_widget_get_mapped(GTK_WIDGET(window_)))
    gdk_window_set_geometry_hints(gdk, &hints, which);
}

void ShellWindow::begin_move_drag() {
  if (!window_ || !gtk_widget_get_mapped(GTK_WIDGET(window_))) return;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
}

gboolean ShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<ShellWindow*>(self);
  WindowEvent event{CloseRequested{}};
  window->shell_.deliver_window_event(*window, event);
  // Refused: the window stays. Otherwise it is destroyed and leaves the shell.
  return std::get<CloseRequested>(event).refused() ? TRUE : FALSE;
}

gboolean ShellWindow::on_configure(GtkWidget*, GdkEventConfigure* configure, gpointer self) {
  auto* window = static_cast<ShellWindow*>(self);
  // Going away and coming back is not a move.
  if (window->away()) return FALSE;
  // The server has the window where and as large as it was asked (a window manager may have taken its
  // time): later exposures are GTK's to paint.
  if (window->backdrop_ && configure->width == window->width_ && configure->height == window->height_)
    window->drop_backdrop();
  if (auto position = window->outer_position(); position && position != window->last_position_) {
    const bool first = !window->last_position_.has_value();
    window->last_position_ = *position;
    if (!first) {
      WindowEvent event{Moved{*position}};
      window->shell_.deliver_window_event(*window, event);
    }
  }
  return FALSE;
}

void ShellWindow::on_scale_changed(GObject*, GParamSpec*, gpointer self) {
  auto* window = static_cast<ShellWindow*>(self);
  const auto scale = window->scale_factor();
  const auto inner = window->inner_size();
  if (!scale || !inner) return;
  WindowEvent event{ScaleFactorChanged{*scale, *inner}};
  window->shell_.deliver_window_event(*window, event);
}

void ShellWindow::on_text_scale_changed(GObject*, GParamSpec*, gpointer self) {
  auto* window = static_cast<ShellWindow*>(self);
  if (!window->window_) return;
  const auto zoom = window->page_zoom();
  if (!zoom) return;
  WindowEvent event{TextScaleChanged{*zoom}};
  window->shell_.deliver_window_event(*window, event);
}

void ShellWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<ShellWindow*>(self);
  if (!window->window_) return;
  GtkWindow* gone = window->window_;
  WebKitWebView* view = window->view_;
  window->stop_waiting();
  window->backdrop_.reset();
  window->frames_held_ = false;
  window->window_ = nullptr;
  window->view_ = nullptr;
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gone)))
    g_signal_handlers_disconnect_by_data(gdk_window_get_frame_clock(gdk), window);
  g_signal_handlers_disconnect_by_data(gone, window);
  g_signal_handlers_disconnect_by_data(gtk_settings_get_for_screen(gtk_widget_get_screen(GTK_WIDGET(gone))),
                                       window);
  if (view) g_signal_handlers_disconnect_by_data(view, window);
  g_object_unref(gone);
  window->shell_.window_closed(window->label_);
}

}  // namespace ombrel::platform
