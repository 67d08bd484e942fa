// The window watch of the real-program tests (support/paint_watch.hpp) judges only what the screen shows.
#include "support/paint_watch.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

// After GoogleTest, whose names Xlib's macros (None, Status) would hide.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace ombrel::testing {
namespace {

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

}  // namespace
}  // namespace ombrel::testing
