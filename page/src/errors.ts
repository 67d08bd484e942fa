// Page errors: script errors and unhandled rejections, delivered to the one sink the root registers.

import { pageErrorOf } from "./format";

export interface PageError {
  message: string;
  stack: string | null;
}

let sink: ((error: PageError) => void) | null = null;

// Registers the sink; returns the function that removes it. Errors while no sink is registered are dropped.
export function setPageErrorSink(next: (error: PageError) => void): () => void {
  sink = next;
  return () => {
    if (sink === next) sink = null;
  };
}

export function reportPageError(error: PageError): void {
  sink?.(error);
}

// A resize observer whose notifications spill into the next frame is reported as an error event
// without an error. Nothing failed: the notifications come in that frame. The panel's own height
// reporting meets it when the window resizes around a busy page.
function isResizeObserverLoopNotice(event: ErrorEvent): boolean {
  return event.error == null && event.message.includes("ResizeObserver loop");
}

export function installPageErrorListeners(target: Window): void {
  target.addEventListener("error", (event: ErrorEvent) => {
    if (isResizeObserverLoopNotice(event)) return;
    const error: unknown = event.error;
    const stack = error instanceof Error ? (error.stack ?? null) : null;
    reportPageError({ message: event.message, stack });
  });
  target.addEventListener("unhandledrejection", (event: PromiseRejectionEvent) => {
    reportPageError(pageErrorOf(event.reason));
  });
}
