/*
 * Finds a process's window on the X display and sends it key events. Each entry point opens its
 * own connection and searches the window tree down from the root, matching the process id that
 * windows carry as a property. Typing then moves the focus, fakes the keys and waits for the
 * server to take them.
 */
#include "support/desktop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <memory>
#include <optional>
#include <string>

namespace ombrel::testing {
namespace {

struct DisplayClose {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

// Gives -1 when the window has no usable _NET_WM_PID, which matches no real process id.
long pid_of(Display* display, Window window) {
  const Atom property = XInternAtom(display, "_NET_WM_PID", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  long pid = -1;
  // Xlib returns format 32 items as longs, even where a long has 64 bits, hence the cast to
  // unsigned long.
  if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr && count == 1 && format == 32)
    pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
  if (data != nullptr) XFree(data);
  return pid;
}

// The first viewable window under `parent` that belongs to process `pid`.
std::optional<Window> shown_window_of(Display* display, Window parent, pid_t pid) {
  Window root = None;
  Window up = None;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, parent, &root, &up, &children, &count)) return std::nullopt;
  const std::unique_ptr<Window, int (*)(void*)> held(children, XFree);
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    // Nothing under an unmapped window can be viewable, so its whole subtree is skipped.
    if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable)
      continue;
    if (pid_of(display, children[i]) == pid) return children[i];
    if (auto found = shown_window_of(display, children[i], pid)) return found;
  }
  return std::nullopt;
}

// A letter or digit is its own keysym name, so '7' gives XK_7; the two control characters have no
// such name.
KeySym key_for(char c) {
  if (c == '\b') return XK_BackSpace;
  if (c == '\n') return XK_Return;
  return XStringToKeysym(std::string(1, c).c_str());
}

std::unique_ptr<Display, DisplayClose> open_display() {
  return std::unique_ptr<Display, DisplayClose>(XOpenDisplay(nullptr));
}

}  // namespace

bool shows_a_window(pid_t pid) {
  const auto display = open_display();
  return display && shown_window_of(display.get(), DefaultRootWindow(display.get()), pid).has_value();
}

bool type_into_window(pid_t pid, std::string_view keys) {
  const auto display = open_display();
  if (!display) return false;
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor)) return false;
  const auto window = shown_window_of(display.get(), DefaultRootWindow(display.get()), pid);
  if (!window) return false;
  XSetInputFocus(display.get(), *window, RevertToPointerRoot, CurrentTime);
  for (const char c : keys) {
    const KeyCode code = XKeysymToKeycode(display.get(), key_for(c));
    if (code == 0) return false;
    XTestFakeKeyEvent(display.get(), code, True, CurrentTime);
    XTestFakeKeyEvent(display.get(), code, False, CurrentTime);
  }
  // Requests wait in Xlib's buffer; this sends them and returns once the server has processed
  // them, not once the program has read the keys.
  XSync(display.get(), False);
  return true;
}

}  // namespace ombrel::testing
