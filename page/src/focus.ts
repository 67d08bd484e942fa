// Keeping the focus where the person is when the control that has it goes away.
//
// Giving the focus back to the control that opened something, once that control is drawn again:
// controls that open a sub-screen carry `data-return-focus` with a key of their own; the key of the one
// holding the focus is noted on opening and looked up again on return, as the control itself has been
// replaced by then.
//
// Passing the focus on when a row of a list goes (useFocusSuccessor), and to the next screen when a
// report screen is dismissed (focusNextScreen).

import { useEffect, useRef } from "preact/hooks";

export const RETURN_FOCUS = "data-return-focus";

export function returnFocusKeyOf(element: Element | null): string | null {
  return element?.closest(`[${RETURN_FOCUS}]`)?.getAttribute(RETURN_FOCUS) ?? null;
}

const FOCUSABLE = "button, input, select, textarea, [tabindex]";

// Focuses the control with this key inside `root` (or the first control inside an element with it).
// False when there is none that can take the focus now.
export function focusReturnTarget(root: ParentNode | null, key: string | null): boolean {
  if (!root || key === null) return false;
  const holder = Array.from(root.querySelectorAll<HTMLElement>(`[${RETURN_FOCUS}]`)).find(
    (element) => element.getAttribute(RETURN_FOCUS) === key,
  );
  const target = holder?.matches(FOCUSABLE) ? holder : holder?.querySelector<HTMLElement>(FOCUSABLE);
  if (!target) return false;
  target.focus();
  return document.activeElement === target;
}

// Rows of a list carry FOCUS_ROW; one that is on its way out while still drawn (fading) carries the
// value "leaving".
export const FOCUS_ROW = "data-focus-row";
const ROW = `[${FOCUS_ROW}]`;

function isLiveRow(node: Node | null): node is HTMLElement {
  return (
    node instanceof HTMLElement && node.isConnected && node.matches(ROW) && node.getAttribute(FOCUS_ROW) !== "leaving"
  );
}

// The nearest live row from `start` on (itself included), walking in one direction.
function nearestRow(start: Node | null, forward: boolean): HTMLElement | null {
  for (let node = start; node; node = forward ? node.nextSibling : node.previousSibling) {
    if (isLiveRow(node)) return node;
  }
  return null;
}

// A control's name as read out: its label, else its text, else (a busy button showing only its spinner)
// the label of what it shows.
function controlName(element: Element): string {
  const label = element.getAttribute("aria-label");
  if (label !== null) return label.trim();
  const text = (element.textContent ?? "").trim();
  return text || (element.querySelector("[aria-label]")?.getAttribute("aria-label") ?? "");
}

// The control of `row` named as the one that had the focus (the next row's Skip after a Skip), else its
// first control.
function controlIn(row: HTMLElement, name: string): HTMLElement | null {
  const controls = Array.from(row.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (control) => control.tabIndex >= 0 && !control.matches(":disabled"),
  );
  return controls.find((control) => controlName(control) === name) ?? controls[0] ?? null;
}

function lostFocus(): boolean {
  return document.activeElement === null || document.activeElement === document.body;
}

// Runs `task` once the components' own effects of the change just drawn have run (they run after the
// next frame, or after a short wait where no frame comes, as in a hidden window): a component that puts
// the focus somewhere itself has done so by then.
function afterEffects(task: () => void): void {
  let frame = 0;
  const run = () => {
    clearTimeout(timer);
    cancelAnimationFrame(frame);
    setTimeout(task);
  };
  const timer = setTimeout(run, 50);
  frame = requestAnimationFrame(run);
}

// Once a screen has given way to the next (a report screen dismissed): unless the next screen put the
// focus somewhere itself, its heading takes it, rather than the focus falling to the page with the
// button that was pressed.
export function focusNextScreen(): void {
  afterEffects(() => {
    if (lostFocus()) document.querySelector<HTMLElement>(".screen h1")?.focus();
  });
}

// A list whose rows can go while one of them holds the focus (deleted, removed, answered): the focus
// passes to the row that took its place, or to the one before it when it was the last, or to `fallback`
// when no row is left, instead of falling to the page. A control that goes from a row that stays passes
// the focus to the row's control of the same name, else to its first.
//
// `holder` (a ref that keeps its identity) goes on an element that holds the list and stays while the
// rows come and go (the list itself may give way to an empty state). `passOn` is for a row that leaves but is still drawn for a moment: it
// passes the focus on at once if the row has it.
export function useFocusSuccessor(fallback: () => HTMLElement | null | undefined): {
  holder: (element: HTMLElement | null) => void;
  passOn: (row: Element | null) => void;
} {
  const fallbackRef = useRef(fallback);
  fallbackRef.current = fallback;
  const land = (row: HTMLElement | null, name: string) => {
    const target = (row && isLiveRow(row) ? controlIn(row, name) : null) ?? fallbackRef.current() ?? null;
    target?.focus();
  };
  const detach = useRef<(() => void) | null>(null);
  const holder = useRef((element: HTMLElement | null) => {
    detach.current?.();
    detach.current = element ? watch(element, land) : null;
  });
  useEffect(
    () => () => {
      detach.current?.();
      detach.current = null;
    },
    [],
  );

  return {
    holder: holder.current,
    passOn: (row) => {
      if (!row || !row.contains(document.activeElement)) return;
      const name = controlName(document.activeElement as Element);
      land(nearestRow(row.nextSibling, true) ?? nearestRow(row.previousSibling, false), name);
    },
  };
}

// Follows the focus inside `element` and, when the control that had it goes, lands it by `land`.
// Returns the call that stops following.
function watch(element: HTMLElement, land: (row: HTMLElement | null, name: string) => void): () => void {
  // The control that had the focus last inside `element`, and its name.
  let last: { control: Element; name: string } | null = null;
  const onFocus = (event: FocusEvent) => {
    if (event.target instanceof Element) last = { control: event.target, name: controlName(event.target) };
  };
  const onBlur = (event: FocusEvent) => {
    const control = event.target;
    queueMicrotask(() => {
      // Left for elsewhere (or for nothing, by a click beside the controls) while it stays: nothing to
      // pass on when it goes later.
      if (last?.control === control && last.control.isConnected && document.activeElement !== control) last = null;
    });
  };
  const observer = new MutationObserver((records) => {
    const had = last;
    if (!had || had.control.isConnected || !lostFocus()) return;
    last = null;
    const record = records.find((each) => Array.from(each.removedNodes).some((node) => node.contains(had.control)));
    const removed = Array.from(record?.removedNodes ?? []).find((node) => node.contains(had.control));
    // Where the focus goes, found while the neighbours are known: the next row, the one before it, the
    // row that lost a part, or (the list itself gone) none.
    let row: HTMLElement | null = null;
    if (record && removed instanceof Element && removed.matches(ROW)) {
      row = nearestRow(record.nextSibling, true) ?? nearestRow(record.previousSibling, false);
    } else if (record?.target instanceof Element) {
      row = record.target.closest<HTMLElement>(ROW);
    }
    afterEffects(() => {
      if (lostFocus()) land(row, had.name);
    });
  });
  element.addEventListener("focusin", onFocus);
  element.addEventListener("focusout", onBlur);
  observer.observe(element, { childList: true, subtree: true });
  return () => {
    element.removeEventListener("focusin", onFocus);
    element.removeEventListener("focusout", onBlur);
    observer.disconnect();
  };
}
