// The page side of the shell: serves the asset table under ombrel://localhost/ with its security policy,
// keeps every page on that origin, and carries command calls and events between the page and the worker.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "platform/gtk/gtk_window_shell.hpp"

namespace ombrel::platform {

class PageBridge {
 public:
  PageBridge(GtkWindowShell& shell, WebKitWebContext* context);
  ~PageBridge();
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // A content manager for a new window's web view, with the bridge script and the message channel.
  WebKitUserContentManager* content_manager_for(std::string_view label);
  // Refuses navigations and new windows that leave the page origin.
  void guard(WebKitWebView* view, std::string_view label);
  // Runs the event's listeners in the page of this view.
  static void emit(WebKitWebView* view, const std::string& event, const std::string& payload_json);

  // Whether a URI lies on the page origin.
  static bool on_page_origin(std::string_view uri);

 private:
  static void serve(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);

  GtkWindowShell& shell_;
  WebKitWebContext* context_;
};

}  // namespace ombrel::platform
