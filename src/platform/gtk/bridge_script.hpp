// The script every page of the shell gets before its own: window.ombrel with invoke, listen and
// startDragging, and the drag regions ([data-ombrel-drag-region]) of the undecorated window.
#pragma once

namespace ombrel::platform {

// Carries page calls to the native side as messages whose promise brings the reply, and hands
// native events, arriving through __ombrelDispatch, to the handlers listen() keeps by event name.
// Those sit in a Set, so a function added twice for one event runs once and either stop function
// removes it. Dispatch walks a copy, so handlers may come or go during delivery, and rethrows a
// handler's error from a timer so that the others still run. A press on a control inside a drag
// region stays a click, but a control enclosing the region doesn't stop the drag. Both window
// properties are read-only.
inline constexpr const char* kBridgeScript = R"JS((() => {
  "use strict";
  const channel = window.webkit.messageHandlers.ombrel;
  const listeners = new Map();
  const textOf = (error) => (error instanceof Error ? error.message : String(error));

  // Resolves with the command's JSON reply, rejects with its error text.
  const invoke = (command, args = {}) => {
    if (typeof command !== "string") return Promise.reject("the command name must be a text");
    if (args === null || typeof args !== "object" || Array.isArray(args)) {
      return Promise.reject("the arguments must be an object");
    }
    return channel.postMessage({ kind: "invoke", command, args }).catch((error) => {
      throw textOf(error);
    });
  };

  // Calls the handler with each payload of the event; returns the function that stops listening.
  const listen = (event, handler) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(handler);
    return () => listeners.get(event)?.delete(handler);
  };

  const startDragging = () => channel.postMessage({ kind: "drag" }).then(() => null, () => null);

  const dispatch = (event, payload) => {
    for (const handler of [...(listeners.get(event) ?? [])]) {
      try {
        handler(payload);
      } catch (error) {
        setTimeout(() => {
          throw error;
        });
      }
    }
  };

  document.addEventListener("mousedown", (event) => {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    const region = event.target.closest("[data-ombrel-drag-region]");
    if (!region) return;
    const control = event.target.closest("button, a, input, textarea, select, label, [contenteditable]");
    if (control && region.contains(control)) return;
    event.preventDefault();
    startDragging();
  });

  Object.defineProperty(window, "__ombrelDispatch", { value: dispatch });
  Object.defineProperty(window, "ombrel", { value: Object.freeze({ invoke, listen, startDragging }) });
})();)JS";

// Delivers one event: its name and its JSON payload arrive as values, never as script text.
inline constexpr const char* kDispatchBody =
    "if (typeof window.__ombrelDispatch === 'function') window.__ombrelDispatch(event, JSON.parse(payload));";

}  // namespace ombrel::platform
