// One web-view window of the GTK shell.
//
// A web view paints only while its window is mapped, and a window resized shows what it held before until
// its page draws again: shown the plain way, the window is an empty box at first and a cut or banded one
// at each change of height. So what the screen shows of this window follows its page's frames:
// - It is mapped first where nobody sees it (off the screen, or fully transparent and taking no input where
//   the desktop composites windows) and put in place once the view has drawn a frame that fits it. Only a
//   frame drawn since the show counts: a hidden page draws nothing, and the view holds its last frame from
//   before the hide, which shows the page as it was then.
// - The view keeps the tallest size asked for, and the window shows the top of it: a new height is applied
//   with the page's first frame whose content ends at that height; GTK paints none of the frames before.
// - On a screen that is not composited, the X server keeps no picture of a window: what comes into view is
//   painted with the window's background before GTK draws it. The fitting frame is that background while
//   the window moves in or changes size, and the server paints it at once, so no moment shows it empty.
// A window waits for its page however long a busy machine keeps the page from drawing. It is shown or
// resized anyway only when the page is known not to draw a fitting frame: it drew frames at the window's
// size none of which fits, or its web process ended or left a question unanswered for far longer than a
// loaded machine keeps a live page waiting.
// A page whose web process ends (a crash, the out-of-memory killer) is loaded anew in a new one, within a
// ReloadBudget. A shown window keeps what the screen showed of the old page until the new one draws a frame
// that fits, as for a new height. Past the budget the page is given up (PageGivenUp goes to the handler)
// until the window is next shown, which loads it anew.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/gtk/gtk_window_shell.hpp"
#include "platform/reload_budget.hpp"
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
  Status set_view_size(LogicalSize size) override;
  Result<double> page_zoom() const override;
  Result<double> scale_factor() const override;
  Result<std::optional<Monitor>> current_monitor() const override;
  PageHealth page_health() override;

  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  // Starts moving the window with the pointer (a drag region of the page was pressed).
  void begin_move_drag();

 private:
  struct SurfaceDestroy {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
  };
  using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDestroy>;
  struct PatternDestroy {
    void operator()(cairo_pattern_t* pattern) const { cairo_pattern_destroy(pattern); }
  };
  using PatternPtr = std::unique_ptr<cairo_pattern_t, PatternDestroy>;

  // A question put to the page's web process; the answer may come after the window is gone.
  struct Question {
    std::chrono::steady_clock::time_point asked = std::chrono::steady_clock::now();
    bool answered = false;
  };

  enum class Showing : std::uint8_t {
    Hidden,     // not mapped
    Revealing,  // shown, mapped where nobody sees it: put in place once its page has drawn a frame that fits
    Shown,
  };

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static void on_scale_changed(GObject*, GParamSpec*, gpointer self);
  static void on_text_scale_changed(GObject*, GParamSpec*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_before_paint(GdkFrameClock* clock, gpointer self);
  static void on_layout(GdkFrameClock*, gpointer self);
  static void on_after_paint(GdkFrameClock*, gpointer self);
  static gboolean on_wait_check(gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  Status check_thread() const;
  // The window with its decorations, in physical pixels, once it is on screen.
  std::optional<PhysicalRect> mapped_frame() const;
  void fix_size();
  // Gives the view the size in view_width_ and view_height_.
  void apply_view_size();
  // Mapped off the screen, where it stands until it is put in place.
  bool away() const;
  void map_unseen();
  // Waiting for a frame that fits: to come into view, or to take a new height.
  bool settling() const;
  void wait_for_a_fitting_frame();
  // Asks the page to run `body` (an async function body); `answered` runs on its answer while the question
  // is still held by this window.
  std::shared_ptr<Question> ask_page(const char* body, void (*answered)(ShellWindow&));
  // Loads the page in a new web process, the old one having ended; a shown window holds its frames meanwhile.
  void load_page_anew();
  // Why a wait for a fitting frame is given up now, or nothing while the page may still draw one.
  std::optional<std::string> page_lost_reason() const;
  // Shows or resizes the window as it is, logging why.
  void settle_anyway(std::string_view why);
  // What the view draws now, at its whole size.
  SurfacePtr view_picture() const;
  // Puts the window in place at its size, showing `picture` (the view's, may be null) from the first moment.
  void settle(cairo_surface_t* picture);
  void hold_backdrop(cairo_surface_t* picture);
  void drop_backdrop();
  void stop_waiting();
  // Keeps GTK from painting the window until a resize is settled.
  void hold_frames();
  void release_frames();

  GtkWindowShell& shell_;
  std::string label_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool resizable_ = false;
  // The desktop composites windows: an unseen window is transparent in place rather than away.
  bool composited_ = false;
  Showing showing_ = Showing::Hidden;
  // A shown window's height waits for a frame that fits it.
  bool resize_waiting_ = false;
  // The size asked for and the view's size (logical pixels): the view is never smaller than the window.
  int width_ = 0;
  int height_ = 0;
  int view_width_ = 0;
  int view_height_ = 0;
  // Where a window away belongs (logical pixels).
  int place_x_ = 0;
  int place_y_ = 0;
  bool focus_when_shown_ = false;
  // While a fitting frame is awaited: the timer that looks at the page now and then, and the question
  // whose answer says the page has drawn frames at the window's size.
  guint wait_check_ = 0;
  std::shared_ptr<Question> frame_question_;
  // The question of page_health().
  std::shared_ptr<Question> health_question_;
  // The page's web process ended and the page is not being loaded anew (nothing draws until it is).
  bool page_ended_ = false;
  // Where the page is loaded from, and how often it is loaded anew after its web process ended.
  std::string page_uri_;
  ReloadBudget reloads_{core::real_clock()};
  // The page is being loaded anew and has not shown anything yet: frames before it does say nothing of it.
  // Since when a wait for a fitting frame has waited for it.
  bool reloading_ = false;
  std::chrono::steady_clock::time_point reload_waited_since_;
  bool frames_held_ = false;
  // A transparent window that came into view is made opaque once its frame is painted.
  bool opaque_after_paint_ = false;
  // The window's X background while the server moves or resizes it, and the one it had before.
  SurfacePtr backdrop_;
  PatternPtr background_before_;
  std::optional<PhysicalPosition> last_position_;
};

// Monitors of the display in physical pixels.
Monitor describe_monitor(GdkMonitor* monitor);

}  // namespace ombrel::platform
