// The window watch of the real-program tests (support/paint_watch.hpp) judges only what the screen shows.
#include "support/paint_watch.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

// After GoogleTest, whose names Xlib's macros (None, Status) would hide.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace ombrel::testing {
namespace {

using namespace std::chrono_literals;

// A window resized over and over whose every state on the screen is drawn whole (the server paints it from
// its background: stripes, the same at its top and its bottom at every height) is never judged cut, however
// its sizes and the watch's grabs fall.
TEST(PaintWatch, AWindowResizedOverAndOverIsNeverSeenCut) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) GTEST_SKIP() << "no display";
  const Window root = DefaultRootWindow(display);
  const int depth = DefaultDepth(display, DefaultScreen(display));
  const Pixmap stripes = XCreatePixmap(display, root, 8, 1, static_cast<unsigned>(depth));
  GC gc = XCreateGC(display, stripes, 0, nullptr);
  for (int x = 0; x < 8; ++x) {
    XSetForeground(display, gc, x < 4 ? 0xcc3333 : 0x33cc33);
    XDrawPoint(display, stripes, gc, x, 0);
  }
  XSetWindowAttributes attributes{};
  attributes.background_pixmap = stripes;
  const Window window = XCreateWindow(display, root, 40, 40, 360, 300, 0, CopyFromParent, InputOutput,
                                      CopyFromParent, CWBackPixmap, &attributes);
  const long pid = ::getpid();
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  XSync(display, False);

  WindowWatch watch(::getpid());
  ASSERT_TRUE(watch.ready());
  XMapWindow(display, window);
  XSync(display, False);
  ASSERT_TRUE(watch.watching());
  // Far more sizes than grabs: a grab of the place the window stood a moment before shows what lies
  // below a window that got shorter.
  for (int i = 0; i < 3000; ++i) {
    XResizeWindow(display, window, 360, i % 2 == 0 ? 400 : 300);
    XSync(display, False);
  }
  const auto frames = watch.stop();

  XDestroyWindow(display, window);
  XFreeGC(display, gc);
  XFreePixmap(display, stripes);
  XCloseDisplay(display);
  ASSERT_TRUE(frames.has_value());
  EXPECT_GT(frames->grabs, 10) << frames->line;
  EXPECT_TRUE(frames->always_drawn()) << frames->line;
  EXPECT_EQ(frames->cut, 0) << frames->line;
}

// A window of this process that the server paints from its background: stripes, the same at its top and its
// bottom, over a dark band at the bottom while it is cut (the window taller than the box drawn in it).
class PaintedWindow {
 public:
  static constexpr int kWidth = 360;
  static constexpr int kHeight = 400;

  PaintedWindow(Display* display, bool takes_pings)
      : display_(display),
        cut_(picture(true)),
        whole_(picture(false)),
        ping_(XInternAtom(display, "_NET_WM_PING", False)) {
    XSetWindowAttributes attributes{};
    attributes.background_pixmap = cut_;
    window_ = XCreateWindow(display, DefaultRootWindow(display), 40, 40, kWidth, kHeight, 0, CopyFromParent,
                            InputOutput, CopyFromParent, CWBackPixmap, &attributes);
    const long pid = ::getpid();
    XChangeProperty(display, window_, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    if (takes_pings) XSetWMProtocols(display, window_, &ping_, 1);
    XSync(display, False);
  }
  ~PaintedWindow() {
    XDestroyWindow(display_, window_);
    XFreePixmap(display_, cut_);
    XFreePixmap(display_, whole_);
    XSync(display_, False);
  }
  PaintedWindow(const PaintedWindow&) = delete;
  PaintedWindow& operator=(const PaintedWindow&) = delete;

  void map() {
    XMapWindow(display_, window_);
    XSync(display_, False);
  }
  void sync() { XSync(display_, False); }
  void make_whole() {
    XSetWindowBackgroundPixmap(display_, window_, whole_);
    XClearWindow(display_, window_);
    XSync(display_, False);
  }
  // Waits for a ping of the window, and answers it as GTK does: the message goes back to the root window.
  // The answer goes out with the next request, so that a window made whole next is still cut at the answer
  // and whole right after it, with no moment between for the watch to see it cut again and ask anew.
  bool answer_ping(std::chrono::milliseconds deadline = 60s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == ClientMessage && event.xclient.window == window_ &&
            static_cast<Atom>(event.xclient.data.l[0]) == ping_) {
          event.xclient.window = DefaultRootWindow(display_);
          XSendEvent(display_, event.xclient.window, False, SubstructureNotifyMask | SubstructureRedirectMask,
                     &event);
          return true;
        }
      }
      pollfd readable{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&readable, 1, 100);
    }
    return false;
  }

 private:
  Pixmap picture(bool cut) {
    const Window root = DefaultRootWindow(display_);
    const Pixmap pixmap =
        XCreatePixmap(display_, root, kWidth, kHeight,
                      static_cast<unsigned>(DefaultDepth(display_, DefaultScreen(display_))));
    GC gc = XCreateGC(display_, pixmap, 0, nullptr);
    for (int x = 0; x < kWidth; ++x) {
      XSetForeground(display_, gc, x % 8 < 4 ? 0xcc3333 : 0x33cc33);
      XDrawLine(display_, pixmap, gc, x, 0, x, kHeight - 1);
    }
    if (cut) {
      XSetForeground(display_, gc, 0x202020);
      XFillRectangle(display_, pixmap, gc, 0, kHeight - 100, kWidth, 100);
    }
    XFreeGC(display_, gc);
    return pixmap;
  }

  Display* display_;
  Pixmap cut_;
  Pixmap whole_;
  Atom ping_;
  Window window_ = 0;
};

// A cut window made whole again at the same size: whether its cut grabs count depends on whether its program
// stood behind the cut picture. Pinged after a cut grab, a program that answers while its window is still cut
// does; one that answers only once the window is whole again had already sent the repaint (the server was
// still carrying it out), and those grabs were torn. A window whose program takes no pings has each cut grab
// count.
TEST(PaintWatch, ACutGrabCountsWhenTheWindowIsStillCutOnceItsProgramHasCaughtUp) {
  struct Case {
    std::string name;
    bool takes_pings;
    bool whole_before_answering;
    bool counts;
  };
  const Case cases[] = {
      {"answers while still cut", true, false, true},
      {"answers once whole again", true, true, false},
      {"takes no pings", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) GTEST_SKIP() << "no display";
    std::optional<WindowFrames> frames;
    {
      PaintedWindow window(display, c.takes_pings);
      WindowWatch watch(::getpid());
      ASSERT_TRUE(watch.ready());
      window.map();
      // Seen from its first moment on the screen: the first grab is cut.
      ASSERT_TRUE(watch.watching());
      if (c.takes_pings && c.whole_before_answering) window.make_whole();
      if (c.takes_pings) {
        ASSERT_TRUE(window.answer_ping()) << "the cut grab was not followed by a ping";
      }
      // Whole at once after an answer given while cut: a later repaint does not undo the cut. Nothing
      // changes after an answer given once whole, which the watch then judges by the grab after it.
      if (!c.whole_before_answering) window.make_whole();
      window.sync();
      frames = watch.stop();
    }
    XCloseDisplay(display);
    ASSERT_TRUE(frames.has_value());
    EXPECT_TRUE(frames->always_drawn()) << frames->line;
    if (c.counts) {
      EXPECT_GT(frames->cut, 0) << frames->line;
      EXPECT_EQ(frames->torn, 0) << frames->line;
    } else {
      EXPECT_EQ(frames->cut, 0) << frames->line;
      EXPECT_GT(frames->torn, 0) << frames->line;
    }
  }
}

}  // namespace
}  // namespace ombrel::testing
