#include "platform/gtk/shell_window.hpp"

#include <fmt/format.h>

#include <cmath>

namespace ombrel::platform {
namespace {

constexpr const char* kClosedWindow = "the window is closed";
// Tells the page, before it is drawn, that its window is an opaque box (the desktop does not composite).
constexpr const char* kOpaqueWindowScript = "document.documentElement.dataset.opaqueWindow = '';";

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
  const int width = static_cast<int>(std::lround(spec.inner_size.width));
  const int height = static_cast<int>(std::lround(spec.inner_size.height));
  gtk_window_set_default_size(window_, width, height);
  fix_size(width, height);

  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
  const bool transparent = spec.transparent && gdk_screen_is_composited(screen);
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
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  // Realized while hidden, so the page loads and runs before the window is first shown.
  gtk_widget_realize(GTK_WIDGET(window_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale_changed), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

  const std::string uri =
      fmt::format("{}{}", kPageOrigin, spec.page.starts_with('/') ? spec.page : "/" + spec.page);
  webkit_web_view_load_uri(view_, uri.c_str());
  if (spec.visible) (void)show();
}

ShellWindow::~ShellWindow() {
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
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
  return gtk_widget_get_visible(GTK_WIDGET(window_)) != FALSE;
}

Status ShellWindow::show() {
  if (auto s = check_thread(); !s) return s;
  gtk_widget_show(GTK_WIDGET(window_));
  return {};
}

Status ShellWindow::hide() {
  if (auto s = check_thread(); !s) return s;
  gtk_widget_hide(GTK_WIDGET(window_));
  return {};
}

Status ShellWindow::set_focus() {
  if (auto s = check_thread(); !s) return s;
  gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
  return {};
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
  if (const auto frame = mapped_frame()) return frame->position;
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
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
  gtk_window_move(window_, static_cast<int>(std::floor(static_cast<double>(position.x) / scale)),
                  static_cast<int>(std::floor(static_cast<double>(position.y) / scale)));
  return {};
}

Status ShellWindow::set_inner_size(LogicalSize size) {
  if (auto s = check_thread(); !s) return s;
  if (!(size.width >= 1 && size.height >= 1 && size.width <= 100000 && size.height <= 100000)) {
    return failure(fmt::format("invalid window size {}x{}", size.width, size.height));
  }
  const int width = static_cast<int>(std::lround(size.width));
  const int height = static_cast<int>(std::lround(size.height));
  fix_size(width, height);
  gtk_window_resize(window_, width, height);
  return {};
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
  if (gdk && gtk_widget_get_mapped(GTK_WIDGET(window_))) {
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

void ShellWindow::fix_size(int width, int height) {
  if (resizable_) return;
  // The person can't resize it: its smallest and largest size are the size the worker gives it. (GTK's own
  // non-resizable mode would also refuse the worker's later sizes.)
  GdkGeometry hints{};
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  gtk_window_set_geometry_hints(window_, nullptr, &hints,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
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

gboolean ShellWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
  auto* window = static_cast<ShellWindow*>(self);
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

void ShellWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<ShellWindow*>(self);
  if (!window->window_) return;
  GtkWindow* gone = window->window_;
  window->window_ = nullptr;
  window->view_ = nullptr;
  g_signal_handlers_disconnect_by_data(gone, window);
  g_object_unref(gone);
  window->shell_.window_closed(window->label_);
}

}  // namespace ombrel::platform
