// One web-view window of the GTK shell.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>

#include "platform/gtk/gtk_window_shell.hpp"
#include "platform/window.hpp"

namespace ombrel::platform {

class ShellWindow final : public Window {
 public:
  // Builds the window and its web view and starts loading its page; the window stays hidden.
  ShellWindow(GtkWindowShell& shell, const WindowSpec& spec, WebKitWebContext* context,
              WebKitUserContentManager* content);
  ~ShellWindow() override;
  ShellWindow(const ShellWindow&) = delete;
  ShellWindow& operator=(const ShellWindow&) = delete;

  std::string_view label() const override { return label_; }
  Result<bool> is_visible() const override;
  Status show() override;
  Status hide() override;
  Status set_focus() override;
  Result<PhysicalPosition> outer_position() const override;
  Result<PhysicalSize> outer_size() const override;
  Result<PhysicalSize> inner_size() const override;
  Status set_position(PhysicalPosition position) override;
  Status set_inner_size(LogicalSize size) override;
  Result<double> scale_factor() const override;
  Result<std::optional<Monitor>> current_monitor() const override;

  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  // Starts moving the window with the pointer (a drag region of the page was pressed).
  void begin_move_drag();

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static void on_scale_changed(GObject*, GParamSpec*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  Status check_thread() const;
  // The window with its decorations, in physical pixels, once it is on screen.
  std::optional<PhysicalRect> mapped_frame() const;
  void fix_size(int width, int height);

  GtkWindowShell& shell_;
  std::string label_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool resizable_ = false;
  std::optional<PhysicalPosition> last_position_;
};

// Monitors of the display in physical pixels.
Monitor describe_monitor(GdkMonitor* monitor);

}  // namespace ombrel::platform
