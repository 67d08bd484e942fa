// Whether the person can see the page. The shell hides the panel window rather than closing it, and the
// web view then reports the page hidden (`document.visibilityState`); a tray program's panel is hidden
// most of the time, so nothing of the page repeats while it is.

export function windowShown(): boolean {
  return document.visibilityState !== "hidden";
}

// A window is reported shown as it maps, a moment before its first frame is drawn and put on the screen;
// a change that lands in that moment was never seen happening. `drawnSinceShown` turns true once a frame
// has been drawn after the last show: a second animation frame comes only after the first was painted.
let drawnSinceShown = false;
let shows = 0;

function noteShownChange() {
  shows += 1;
  drawnSinceShown = false;
  if (!windowShown()) return;
  const show = shows;
  requestAnimationFrame(() =>
    requestAnimationFrame(() => {
      if (show === shows && windowShown()) drawnSinceShown = true;
    }),
  );
}

if (typeof document !== "undefined") {
  document.addEventListener("visibilitychange", noteShownChange);
  noteShownChange();
}

// Whether the person has had the page before their eyes: it is shown and has been drawn since it was.
// A change made otherwise is shown as it is, not played out as it happens.
export function seenSinceShown(): boolean {
  return windowShown() && drawnSinceShown;
}

// Calls `changed` each time the page is hidden or shown; returns the function that stops it.
export function onShownChange(changed: () => void): () => void {
  document.addEventListener("visibilitychange", changed);
  return () => document.removeEventListener("visibilitychange", changed);
}

// Calls `tick` every `periodMs` while the window is shown, and at once each time it is shown again, so
// what the person sees is current. Returns the function that stops it.
export function repeatWhileShown(tick: () => void, periodMs: number): () => void {
  let timer: ReturnType<typeof setInterval> | undefined;
  const stopTimer = () => {
    clearInterval(timer);
    timer = undefined;
  };
  const onChange = () => {
    if (!windowShown()) {
      stopTimer();
      return;
    }
    if (timer !== undefined) return;
    tick();
    timer = setInterval(tick, periodMs);
  };
  if (windowShown()) timer = setInterval(tick, periodMs);
  const stop = onShownChange(onChange);
  return () => {
    stopTimer();
    stop();
  };
}
