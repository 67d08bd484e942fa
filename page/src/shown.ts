// Whether the person can see the page. The shell hides the panel window rather than closing it, and the
// web view then reports the page hidden (`document.visibilityState`); a tray program's panel is hidden
// most of the time, so nothing of the page repeats while it is.

export function windowShown(): boolean {
  return document.visibilityState !== "hidden";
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
  document.addEventListener("visibilitychange", onChange);
  return () => {
    stopTimer();
    document.removeEventListener("visibilitychange", onChange);
  };
}
