// A focused text box's caret blinks, and every blink redraws the page: a panel left on screen with a box
// focused would keep the web view busy many times a second. As the desktop's own text fields stop
// blinking after a while, a box nobody types in rests: after CARET_REST_MS without a key or a click, the
// focus leaves it (the box keeps its focused look), and the next key press gives it back before the key
// lands, so the key goes into the box as if the focus had never left. Coming back to the window does too.

import { useEffect, useState } from "preact/hooks";

export const CARET_REST_MS = 10_000;

// Rests the caret of whichever of `boxes` has the focus. Returns the index of the resting box, or null.
export function useCaretRest(boxes: { readonly current: readonly (HTMLElement | null)[] }): number | null {
  const [resting, setResting] = useState<number | null>(null);

  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    let rested: HTMLElement | null = null;
    const focusedBox = () => boxes.current.find((box) => box !== null && box === document.activeElement) ?? null;

    const rest = () => {
      timer = undefined;
      const box = focusedBox();
      if (!box) return;
      rested = box;
      setResting(boxes.current.indexOf(box));
      box.blur();
    };
    // One timer at most, and none while no box has the focus.
    const restLater = () => {
      clearTimeout(timer);
      timer = focusedBox() ? setTimeout(rest, CARET_REST_MS) : undefined;
    };
    const forget = () => {
      rested = null;
      setResting(null);
    };
    const wake = () => {
      const box = rested;
      if (!box) return;
      forget();
      if (box.isConnected && !(box as HTMLInputElement).disabled) box.focus();
    };
    const onKey = () => {
      wake();
      restLater();
    };
    // A click puts the focus where it lands.
    const onPointer = () => {
      if (rested) forget();
    };

    document.addEventListener("keydown", onKey, true);
    document.addEventListener("pointerdown", onPointer, true);
    document.addEventListener("focusin", restLater);
    document.addEventListener("input", restLater);
    window.addEventListener("focus", wake);
    restLater();
    return () => {
      clearTimeout(timer);
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener("pointerdown", onPointer, true);
      document.removeEventListener("focusin", restLater);
      document.removeEventListener("input", restLater);
      window.removeEventListener("focus", wake);
    };
  }, [boxes]);

  return resting;
}
