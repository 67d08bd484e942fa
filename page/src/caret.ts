// A focused text box's caret blinks, and every blink redraws the page: a panel left on screen with a box
// focused would keep the web view busy many times a second. As the desktop's own text fields stop
// blinking after a while, a box nobody types in rests: after CARET_REST_MS without a key or a click, its
// caret goes (the page's selection is emptied) while the focus stays in the box, so a keyboard or
// screen-reader user keeps their place. The next key press puts the caret back before the key lands, so
// the key goes into the box as if the caret had never left. Coming back to the window does too.

import { useEffect } from "preact/hooks";

export const CARET_REST_MS = 10_000;

// Rests the caret of whichever of `boxes` has the focus.
export function useCaretRest(boxes: { readonly current: readonly (HTMLElement | null)[] }): void {
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    let rested: HTMLInputElement | null = null;
    const focusedBox = () => boxes.current.find((box) => box !== null && box === document.activeElement) ?? null;

    const rest = () => {
      timer = undefined;
      const box = focusedBox();
      if (!box) return;
      rested = box as HTMLInputElement;
      document.getSelection()?.removeAllRanges();
    };
    // One timer at most, and none while no box has the focus.
    const restLater = () => {
      clearTimeout(timer);
      timer = focusedBox() ? setTimeout(rest, CARET_REST_MS) : undefined;
    };
    // The caret comes back at the end of the box's text, where typing goes on.
    const wake = () => {
      const box = rested;
      rested = null;
      if (!box || box !== document.activeElement) return;
      const end = box.value.length;
      box.setSelectionRange(end, end);
    };
    const onKey = () => {
      wake();
      restLater();
    };
    // A click puts the caret where it lands.
    const onPointer = () => {
      rested = null;
    };
    const onWindowFocus = () => {
      wake();
      restLater();
    };

    document.addEventListener("keydown", onKey, true);
    document.addEventListener("pointerdown", onPointer, true);
    document.addEventListener("focusin", restLater);
    document.addEventListener("input", restLater);
    window.addEventListener("focus", onWindowFocus);
    restLater();
    return () => {
      clearTimeout(timer);
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener("pointerdown", onPointer, true);
      document.removeEventListener("focusin", restLater);
      document.removeEventListener("input", restLater);
      window.removeEventListener("focus", onWindowFocus);
    };
  }, [boxes]);
}
