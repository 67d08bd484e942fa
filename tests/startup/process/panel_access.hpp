// The real program's panel as an assistive tool sees it, through the desktop's accessibility bus: its
// elements by role and name, and the texts it shows. The program must be started without the wrapper's
// NO_AT_BRIDGE, which turns the toolkit's side of the bus off.
#pragma once

#include <atspi/atspi.h>

#include <functional>
#include <string>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace ombrel::testing {

// While one lives, what this thread allocates is not reported as leaked. The accessibility library
// handles the bus's signals inside each call made to it, and drops a copied string now and then there:
// the leak is the library's, in this test program, never the worker's.
class LibraryLeaksIgnored {
 public:
  LibraryLeaksIgnored() {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_disable();
#endif
  }
  ~LibraryLeaksIgnored() {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
  }
  LibraryLeaksIgnored(const LibraryLeaksIgnored&) = delete;
  LibraryLeaksIgnored& operator=(const LibraryLeaksIgnored&) = delete;
};

class PanelAccess {
 public:
  PanelAccess() {
    const LibraryLeaksIgnored library;
    // Once for the test program: the library does not start again after it ended.
    static const bool started = [] {
      atspi_init();
      return true;
    }();
    (void)started;
    // Starts the accessibility registry now: a program registers with it as it starts.
    AtspiAccessible* desktop = atspi_get_desktop(0);
    GError* error = nullptr;
    (void)atspi_accessible_get_child_count(desktop, &error);
    if (error != nullptr) g_error_free(error);
    g_object_unref(desktop);
  }
  PanelAccess(const PanelAccess&) = delete;
  PanelAccess& operator=(const PanelAccess&) = delete;

  // Presses the first element of the worker's with this role whose name starts with `name`; false while
  // there is none.
  bool press(std::string_view role, std::string_view name) const {
    bool pressed = false;
    find(named(role, name), [&](AtspiAccessible* element) {
      AtspiAction* action = atspi_accessible_get_action_iface(element);
      if (action == nullptr) return;
      GError* error = nullptr;
      pressed = atspi_action_do_action(action, 0, &error);
      if (error != nullptr) g_error_free(error);
      g_object_unref(action);
    });
    return pressed;
  }

  // Whether such an element is there and, with `checked`, ticked.
  bool shows(std::string_view role, std::string_view name, bool checked = false) const {
    bool shown = false;
    find(named(role, name), [&](AtspiAccessible* element) {
      AtspiStateSet* states = atspi_accessible_get_state_set(element);
      shown = !checked || atspi_state_set_contains(states, ATSPI_STATE_CHECKED);
      g_object_unref(states);
    });
    return shown;
  }

  // Whether an element of the worker's shows a text that holds `text`.
  bool shows_text(std::string_view text) const {
    bool shown = false;
    find(
        [text](AtspiAccessible* node) {
          AtspiText* iface = atspi_accessible_get_text_iface(node);
          if (iface == nullptr) return false;
          const gint length = atspi_text_get_character_count(iface, nullptr);
          const std::string whole = text_of(atspi_text_get_text(iface, 0, length, nullptr));
          g_object_unref(iface);
          return whole.find(text) != std::string::npos;
        },
        [&](AtspiAccessible*) { shown = true; });
    return shown;
  }

 private:
  using Match = std::function<bool(AtspiAccessible*)>;

  static std::string text_of(gchar* text) {
    std::string copy = text != nullptr ? text : "";
    g_free(text);
    return copy;
  }

  static Match named(std::string_view role, std::string_view name) {
    return [role, name](AtspiAccessible* node) {
      return text_of(atspi_accessible_get_role_name(node, nullptr)) == role &&
             text_of(atspi_accessible_get_name(node, nullptr)).starts_with(name);
    };
  }

  static void find(const Match& match, const std::function<void(AtspiAccessible*)>& found) {
    const LibraryLeaksIgnored library;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    GError* error = nullptr;
    const gint apps = atspi_accessible_get_child_count(desktop, &error);
    for (gint i = 0; i < apps && error == nullptr; ++i) {
      AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
      if (app == nullptr) continue;
      atspi_accessible_clear_cache(app);
      if (text_of(atspi_accessible_get_name(app, nullptr)) == "ombrel-worker") walk(app, match, found, 0);
      g_object_unref(app);
    }
    if (error != nullptr) g_error_free(error);
    g_object_unref(desktop);
  }

  static bool walk(AtspiAccessible* node, const Match& match,
                   const std::function<void(AtspiAccessible*)>& found, int depth) {
    if (depth > 64) return false;
    if (match(node)) {
      found(node);
      return true;
    }
    GError* error = nullptr;
    const gint children = atspi_accessible_get_child_count(node, &error);
    if (error != nullptr) {
      g_error_free(error);
      return false;
    }
    for (gint i = 0; i < children; ++i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
      if (child == nullptr) continue;
      const bool done = walk(child, match, found, depth + 1);
      g_object_unref(child);
      if (done) return true;
    }
    return false;
  }
};

}  // namespace ombrel::testing
