// Bringing a part of the page whole into view, and the control that takes the focus with it.

import { useLayoutEffect } from "preact/hooks";

// Scrolls the boxes around an element that scroll up and down, nearest first, until it shows whole, with
// `margin` pixels around it, where it can; one taller than the box shows its top. Never the document,
// which the window shows the top of.
export function revealWhole(element: HTMLElement, margin = 0) {
  for (let box = element.parentElement; box && box !== document.body; box = box.parentElement) {
    const { overflowY } = getComputedStyle(box);
    if (overflowY !== "auto" && overflowY !== "scroll") continue;
    const rect = element.getBoundingClientRect();
    const top = box.getBoundingClientRect().top + box.clientTop;
    const bottom = top + box.clientHeight;
    const wanted = { top: rect.top - margin, bottom: rect.bottom + margin };
    // Whole pixels past the fraction a zoomed page lays out at: a box scrolls by whole pixels.
    if (wanted.bottom > bottom) box.scrollTop += Math.ceil(Math.min(wanted.bottom - bottom, wanted.top - top));
    else if (wanted.top < top) box.scrollTop -= Math.ceil(top - wanted.top);
  }
}

// How far the focus ring an element draws reaches outside its box.
function ringReach(element: Element): number {
  const style = getComputedStyle(element);
  if (style.outlineStyle === "none") return 0;
  return Math.max(0, (parseFloat(style.outlineWidth) || 0) + (parseFloat(style.outlineOffset) || 0));
}

// A control that takes the focus where it is seen (from the keyboard, or passed on by the page) shows whole
// with its focus ring. Browsers differ in what they bring into view themselves: WebKitGTK shows only the
// caret of a text field, which leaves the lower half of the field and its ring below the window's edge.
// So it is done once the browser has done its own, before the next frame is drawn. A control that draws
// its ring without matching :focus-visible (a date field, whose parts hold the focus) counts as seen. A
// button pressed with the pointer does not show its focus, and is not moved from under the pointer (that
// would lose the press).
export function useRevealFocus(root: HTMLElement) {
  useLayoutEffect(() => {
    const frames = new Set<number>();
    const revealSoon = (control: EventTarget | null) => {
      if (!(control instanceof HTMLElement)) return;
      const frame = requestAnimationFrame(() => {
        frames.delete(frame);
        if (document.activeElement !== control) return;
        const ring = ringReach(control);
        if (ring > 0 || control.matches(":focus-visible")) revealWhole(control, ring);
      });
      frames.add(frame);
    };
    const onFocus = (event: FocusEvent) => revealSoon(event.target);
    // The focus moving between the parts of one control (a date field's day, month and year) reaches the
    // page as no focus event, and the browser brings only that part into view: the key that moved it does.
    const onKey = (event: KeyboardEvent) => revealSoon(event.target);
    root.addEventListener("focusin", onFocus);
    root.addEventListener("keyup", onKey);
    return () => {
      root.removeEventListener("focusin", onFocus);
      root.removeEventListener("keyup", onKey);
      for (const frame of frames) cancelAnimationFrame(frame);
    };
  }, [root]);
}
