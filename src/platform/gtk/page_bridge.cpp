/*
 * Serves a custom URI scheme from the shell's asset table and passes messages between page script
 * and the shell. A page's call enters at on_message, which finds the window by the label kept on
 * its content manager, checks the caller and hands the shell a request with a reply callback. The
 * outcome returns as a task on the main context, where answer makes it a JavaScript value. Events
 * leave through emit. Serving, navigation, calls and events share one test, on_page_origin.
 * WebKit's callbacks hold a plain pointer to the bridge, so it must outlive their use.
 */
#include "platform/gtk/page_bridge.hpp"

#include <fmt/format.h>
#include <libsoup/soup.h>

#include <cstdint>
#include <cstring>
#include <span>

#include "core/crypto/secure_buffer.hpp"
#include "core/log/log.hpp"
#include "platform/glib_handles.hpp"
#include "platform/gtk/bridge_script.hpp"
#include "platform/gtk/shell_window.hpp"
#include "platform/main_context.hpp"

namespace ombrel::platform {
namespace {

constexpr const char* kLabelKey = "ombrel-window-label";
// The signal detail in content_manager_for spells this name out again; the two must change
// together, or messages reach no handler.
constexpr const char* kChannel = "ombrel";

// "scheme://host" of a URI, for log lines that must not carry paths or queries.
std::string origin_of(std::string_view uri) {
  GErrorSlot error;
  GUri* parsed = g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_NONE, error.out());
  if (!parsed) return "an unreadable address";
  std::string origin =
      fmt::format("{}://{}", g_uri_get_scheme(parsed), g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "");
  g_uri_unref(parsed);
  return origin;
}

std::string string_property(JSCValue* object, const char* name) {
  GObjectPtr<JSCValue> value(jsc_value_object_get_property(object, name));
  // A number is not converted: a missing or non-string property reads as empty, which on_message
  // then refuses as a kind.
  if (!value || !jsc_value_is_string(value.get())) return {};
  GCharPtr text(jsc_value_to_string(value.get()));
  return text ? text.get() : "";
}

// Zeroes a NUL-terminated text of ours before GLib frees it.
void zero_text(char* text) {
  if (text != nullptr) core::cleanse(std::span(reinterpret_cast<std::uint8_t*>(text), std::strlen(text)));
}

// The outcome's text is zeroed when the posted task ends; the copies WebKit makes of it (the JavaScript
// value, the error message) are out of our reach.
void answer(WebKitScriptMessageReply* reply, JSCContext* context, const InvokeOutcome& outcome) {
  if (!outcome.ok) {
    webkit_script_message_reply_return_error_message(reply, outcome.text.c_str());
    return;
  }
  // A successful outcome must be JSON text, while a failed one is a plain message. "null" is a
  // valid reply; an empty text is not.
  GObjectPtr<JSCValue> value(jsc_value_new_from_json(context, outcome.text.c_str()));
  if (!value || jsc_context_get_exception(context)) {
    // The context is the page's own and serves its later calls too: an exception left on it would
    // make the next good reply look broken.
    jsc_context_clear_exception(context);
    webkit_script_message_reply_return_error_message(reply, "the command's reply is not JSON");
    return;
  }
  webkit_script_message_reply_return_value(reply, value.get());
}

// The dispatch function's arguments. WebKit only reads them while the call is made and never sinks them:
// a floating value handed over would stay for good, a view's worth of memory on every push.
GVariantPtr event_arguments(const std::string& event, const std::string& payload_json) {
  // The dictionary's keys become the named parameters of the dispatch function. The payload
  // travels as a string value and is never spliced into script, so quotes in it need no escaping.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(event.c_str()));
  g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
  return sink_variant(g_variant_builder_end(&builder));
}

}  // namespace

PageBridge::PageBridge(GtkWindowShell& shell, WebKitWebContext* context) : shell_(shell), context_(context) {
  webkit_web_context_register_uri_scheme(context_, std::string(kPageScheme).c_str(), &PageBridge::serve, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kPageScheme).c_str());
}

PageBridge::~PageBridge() = default;

bool PageBridge::on_page_origin(std::string_view uri) {
  GErrorSlot error;
  GUri* parsed = g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_NONE, error.out());
  if (!parsed) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  // The parts are compared one by one, because a prefix test would also accept a longer host such
  // as "localhost.example". Case does not matter, but an explicit port (80 is not -1) or a user
  // name makes it another origin.
  const bool ours = scheme && g_ascii_strcasecmp(scheme, std::string(kPageScheme).c_str()) == 0 && host &&
                    g_ascii_strcasecmp(host, "localhost") == 0 && g_uri_get_port(parsed) == -1 &&
                    g_uri_get_userinfo(parsed) == nullptr;
  g_uri_unref(parsed);
  return ours;
}

WebKitUserContentManager* PageBridge::content_manager_for(std::string_view label) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  // The view need not end in a NUL, so exactly its length is copied. The copy belongs to the
  // manager and is freed with it; on_message reads it to learn which window calls, so a page
  // cannot name another one.
  g_object_set_data_full(G_OBJECT(manager), kLabelKey, g_strndup(label.data(), label.size()), g_free);
  // Runs before the page's own scripts, in the top frame only. No address list limits it, so the
  // script being present grants nothing: on_message decides who may call.
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kChannel, nullptr);
  g_signal_connect(manager, "script-message-with-reply-received::ombrel", G_CALLBACK(&PageBridge::on_message),
                   this);
  return manager;
}

void PageBridge::guard(WebKitWebView* view, std::string_view) {
  // Navigation is held to the page origin only in views that have been passed through here.
  g_signal_connect(view, "decide-policy", G_CALLBACK(&PageBridge::on_decide_policy), this);
}

void PageBridge::serve(WebKitURISchemeRequest* request, gpointer self) {
  auto* bridge = static_cast<PageBridge*>(self);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // Stays null for a foreign origin as well as for an unknown path, so both get the same "not
  // found".
  const Asset* asset = nullptr;
  if (on_page_origin(uri)) {
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    // "/a%20b.js" is looked up as "/a b.js". A broken escape such as "%zz" makes the unescaping
    // return null, and the raw path is looked up instead.
    GCharPtr path(g_uri_unescape_string(raw_path ? raw_path : "/", nullptr));
    asset = bridge->shell_.options_.assets.resolve(path ? path.get() : (raw_path ? raw_path : "/"));
  }
  if (!asset) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  // The stream reads the asset's bytes in place, without a copy or a free function: the asset
  // table must stay alive and unchanged until WebKit has finished reading, which may be after this
  // returns.
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
      asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(asset->bytes.size())));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(), std::string(asset->media_type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", std::string(asset->media_type).c_str());
  // The policy governs the document it arrives with, so images and stylesheets go without it. An
  // empty option sends no header.
  if (is_html(*asset) && !bridge->shell_.options_.content_security_policy.empty()) {
    soup_message_headers_replace(headers, "Content-Security-Policy",
                                 bridge->shell_.options_.content_security_policy.c_str());
  }
  // The response takes over the headers, so they are not released here.
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean PageBridge::on_message(WebKitUserContentManager* manager, JSCValue* message,
                                WebKitScriptMessageReply* reply, gpointer self) {
  auto* bridge = static_cast<PageBridge*>(self);
  GtkWindowShell& shell = bridge->shell_;
  const char* label_data = static_cast<const char*>(g_object_get_data(G_OBJECT(manager), kLabelKey));
  const std::string label = label_data ? label_data : "";
  auto found = shell.windows_.find(label);
  ShellWindow* window = found == shell.windows_.end() ? nullptr : found->second.get();
  // Read at each call, since the view may have gone elsewhere after it was created.
  const char* uri = window && window->web_view() ? webkit_web_view_get_uri(window->web_view()) : nullptr;
  // The origin alone is not enough: other windows of the shell can show pages of the same origin,
  // and only the one named in the options may call. The null test must come before on_page_origin,
  // which cannot take a null text.
  if (!window || label != shell.options_.bridge_window_label || !uri || !on_page_origin(uri)) {
    log::warn(log::target::kPlatform, "refused a page call from window {} showing {}", label,
              uri ? origin_of(uri) : "nothing");
    webkit_script_message_reply_return_error_message(reply,
                                                     "refused: calls are accepted only from the panel");
    return TRUE;
  }
  if (!jsc_value_is_object(message)) {
    webkit_script_message_reply_return_error_message(reply, "invalid call");
    return TRUE;
  }
  const std::string kind = string_property(message, "kind");
  // Handled here without the worker. The page gets null even when no drag began, for instance
  // because the window is not mapped.
  if (kind == "drag") {
    window->begin_move_drag();
    JSCContext* context = jsc_value_get_context(message);
    GObjectPtr<JSCValue> null_value(jsc_value_new_null(context));
    webkit_script_message_reply_return_value(reply, null_value.get());
    return TRUE;
  }
  if (kind != "invoke") {
    webkit_script_message_reply_return_error_message(reply, "invalid call");
    return TRUE;
  }
  InvokeRequest request;
  request.command = string_property(message, "command");
  request.window_label = label;
  GObjectPtr<JSCValue> args(jsc_value_object_get_property(message, "args"));
  // JavaScript counts arrays as objects, hence the separate test. Arguments that are missing, null
  // or an array like [1, 2] are replaced by an empty object, not refused.
  if (args && jsc_value_is_object(args.get()) && !jsc_value_is_array(args.get())) {
    // The arguments may carry a password or a code: the text JavaScriptCore wrote for us is zeroed once
    // copied, and the request zeroes its copy when it goes. The page's own objects are WebKit's to free.
    GCharPtr json(jsc_value_to_json(args.get(), 0));
    request.arguments_json = json ? json.get() : "{}";
    // Must follow the copy: zeroed first, the text would read as empty and the arguments would be
    // lost.
    zero_text(json.get());
  } else {
    request.arguments_json = "{}";
  }

  // Both are only borrowed from the signal, which ends before the reply comes. The posted task
  // drops these references after answering, so the callback has to run exactly once: a second run
  // would release them twice, and none would keep them for good.
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  webkit_script_message_reply_ref(reply);
  // The reply may come from any thread and after any time; it goes back to the page on the main thread.
  InvokeReply pending([reply, context](InvokeOutcome outcome) {
    post_to_default_context([reply, context, outcome = std::move(outcome)] {
      answer(reply, context, outcome);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  });
  // Arguments and replies carry secrets: only the command name may reach the log.
  log::trace(log::target::kPlatform, "page call {}", request.command);
  shell.deliver_call(std::move(request), pending);
  return TRUE;
}

gboolean PageBridge::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer) {
  // Left to WebKit's default handling. A response decision is not a navigation decision, so the
  // cast below would not hold for it.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // New windows are refused even for the page's own origin, so this comes before the origin test.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    log::info(log::target::kPlatform, "refused a new window for {}", uri ? origin_of(uri) : "nothing");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (uri && on_page_origin(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  log::info(log::target::kPlatform, "refused a navigation to {}", uri ? origin_of(uri) : "nothing");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void PageBridge::emit(WebKitWebView* view, const std::string& event, const std::string& payload_json) {
  const char* uri = webkit_web_view_get_uri(view);
  // An event for a view that has no address yet or shows another origin is dropped, not kept for
  // later.
  if (!uri || !on_page_origin(uri)) return;
  const GVariantPtr arguments = event_arguments(event, payload_json);
  // The call finishes after emit has returned, and its callback can capture nothing, so the name
  // travels as a heap copy that the callback takes over and frees.
  auto* name = new std::string(event);
  webkit_web_view_call_async_javascript_function(
      view, kDispatchBody, -1, arguments.get(), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::string> event_name(static_cast<std::string*>(data));
        GErrorSlot error;
        GObjectPtr<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, error.out()));
        // The error text may quote the payload, so it stays out of the log.
        if (error) log::debug(log::target::kPlatform, "could not deliver the event {}", *event_name);
      },
      name);
}

}  // namespace ombrel::platform
