// Keeping the focus where the person is when the control that has it goes away.
//
// One rule for the whole page (useFocusKeeper): whenever a render removes, hides or disables the control
// that has the focus, whatever caused it (a press, a pushed view, a timer), the focus goes to the next
// control in Tab order from where it was (else the one before it), or to the new screen's heading when
// the whole screen was replaced or no control is left; a screen that replaces another takes the focus on
// its heading too when nothing had it. A list whose rows come and go refines where in it the focus lands
// (useFocusSuccessor). Components that put the focus somewhere themselves do so first; the rule
// only catches a focus that fell to the page.
//
// Giving the focus back to the control that opened something, once that control is drawn again:
// controls that open a sub-screen carry `data-return-focus` with a key of their own; the key of the one
// holding the focus is noted on opening and looked up again on return, as the control itself has been
// replaced by then.
//
import { createContext } from "preact";
import { useContext, useEffect, useLayoutEffect, useRef } from "preact/hooks";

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

// Still in the page, not disabled, and in no hidden or inert part of it.
function canHoldFocus(element: Element): boolean {
  return element.isConnected && !element.matches(":disabled") && element.closest("[hidden], [inert]") === null;
}

// Reached by Tab now.
function isTabbable(element: HTMLElement): boolean {
  return element.tabIndex >= 0 && canHoldFocus(element) && element.getClientRects().length > 0;
}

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
  const controls = Array.from(row.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(isTabbable);
  return controls.find((control) => controlName(control) === name) ?? controls[0] ?? null;
}

// That control of the nearest live row from `row` on that has any: `row` itself, then the rows after it,
// then those before it. A row can stay with nothing left to press (handed off).
function controlNear(row: HTMLElement, name: string): HTMLElement | null {
  const along = (start: Node | null, forward: boolean): HTMLElement | null => {
    let found: HTMLElement | null = null;
    for (let node = nearestRow(start, forward); node && !found; ) {
      found = controlIn(node, name);
      node = nearestRow(forward ? node.nextSibling : node.previousSibling, forward);
    }
    return found;
  };
  return along(row, true) ?? along(row.previousSibling, false);
}

function lostFocus(): boolean {
  const active = document.activeElement;
  return active === null || active === document.body || !canHoldFocus(active);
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

// Picks where in a list the focus goes: `row` is the row that took the place of the one that went (or
// the row that lost a part), null when none is left; `name` is the name of the control that went.
type RowPicker = (row: HTMLElement | null, name: string) => HTMLElement | null;

export interface FocusKeeper {
  // Lets the rows of the list in `holder` decide where a focus lost inside it lands; returns the call
  // that stops it.
  holdList(holder: HTMLElement, pick: RowPicker): () => void;
}

const FocusKeeperContext = createContext<FocusKeeper | null>(null);
export const FocusKeeperProvider = FocusKeeperContext.Provider;

// Keeps the focus inside `root` by the page's one rule (above), for as long as the caller is shown.
export function useFocusKeeper(root: HTMLElement): FocusKeeper {
  const lists = useRef(new Map<HTMLElement, RowPicker>());
  const keeper = useRef<FocusKeeper>({
    holdList: (holder, pick) => {
      lists.current.set(holder, pick);
      return () => {
        if (lists.current.get(holder) === pick) lists.current.delete(holder);
      };
    },
  });
  useLayoutEffect(() => keepFocus(root, lists.current), [root]);
  return keeper.current;
}

// Where the control with the focus went from: the node removed (or hidden) that held it, the element it
// was in and its neighbours there.
interface Spot {
  gone: Node;
  parent: Element;
  next: Node | null;
  previous: Node | null;
}

function spotOf(control: Element, records: MutationRecord[]): Spot | null {
  for (const record of records) {
    if (record.type === "childList") {
      const gone = Array.from(record.removedNodes).find((node) => node.contains(control));
      if (gone && record.target instanceof Element) {
        return { gone, parent: record.target, next: record.nextSibling, previous: record.previousSibling };
      }
    } else if (record.target instanceof Element && record.target.contains(control)) {
      const gone = record.target;
      if (gone.parentElement) {
        return { gone, parent: gone.parentElement, next: gone.nextSibling, previous: gone.previousSibling };
      }
    }
  }
  return null;
}

// The control the next Tab would have reached from `spot`, else the last one before it. The place is
// just after the node before what went, while that node stays: whatever the same change put in the place
// (a card after the one that went) comes first. Else just before the node after it, else in what held it.
function nextControl(screen: Element, spot: Spot): HTMLElement | null {
  const { parent, next, previous } = spot;
  const stays = (node: Node | null): node is Node => node !== null && node.isConnected && node.parentNode === parent;
  const after: (control: Node) => boolean = stays(previous)
    ? (control) =>
        !previous.contains(control) &&
        (previous.compareDocumentPosition(control) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0
    : stays(next)
      ? (control) => control === next || (next.compareDocumentPosition(control) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0
      : (control) =>
          parent.contains(control) ||
          (parent.compareDocumentPosition(control) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
  const controls = Array.from(screen.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(isTabbable);
  return controls.find(after) ?? controls.filter((control) => !after(control)).pop() ?? null;
}

function keepFocus(root: HTMLElement, lists: Map<HTMLElement, RowPicker>): () => void {
  // The control that had the focus last inside the root, its name and its screen.
  let last: { control: Element; name: string; screen: Element | null } | null = null;
  const heading = () => root.querySelector<HTMLElement>(".screen h1");

  // Where the focus goes, found while the neighbours of what went are known.
  const landing = (had: NonNullable<typeof last>, records: MutationRecord[]): (() => HTMLElement | null) => {
    const spot = had.screen?.isConnected ? spotOf(had.control, records) : null;
    const screen = had.screen;
    if (!spot || !screen || !spot.parent.isConnected) return heading;
    for (let node: Element | null = spot.parent; node && node !== root; node = node.parentElement) {
      const pick = node instanceof HTMLElement ? lists.get(node) : undefined;
      if (!pick) continue;
      // The row in the place of one that went, or the row that lost a part.
      const row =
        spot.gone instanceof Element && spot.gone.matches(ROW)
          ? (nearestRow(spot.next, true) ?? nearestRow(spot.previous, false))
          : spot.parent.closest<HTMLElement>(ROW);
      return () => pick(row, had.name);
    }
    return () => nextControl(screen, spot);
  };

  const onFocus = (event: FocusEvent) => {
    const control = event.target;
    if (control instanceof Element) {
      last = { control, name: controlName(control), screen: control.closest(".screen") };
    }
  };
  const onBlur = (event: FocusEvent) => {
    const control = event.target;
    queueMicrotask(() => {
      // Left for elsewhere (or for nothing, by a click beside the controls) while it stays: nothing to
      // pass on when it goes later.
      if (last?.control === control && canHoldFocus(last.control) && document.activeElement !== control) last = null;
    });
  };
  // The screen shown: one that gives way to another hands the focus to the new one's heading even when
  // nothing had it (Escape on a report screen).
  let shown = root.querySelector(".screen");
  const observer = new MutationObserver((records) => {
    const now = root.querySelector(".screen");
    const replaced = shown !== null && now !== shown;
    shown = now;
    const had = last;
    const went = had !== null && !canHoldFocus(had.control);
    if (!went && !replaced) return;
    if (went) last = null;
    const target = went ? landing(had, records) : heading;
    afterEffects(() => {
      if (!lostFocus()) return;
      const found = target();
      found?.focus();
      if (found === null || document.activeElement !== found) heading()?.focus();
    });
  });
  root.addEventListener("focusin", onFocus);
  root.addEventListener("focusout", onBlur);
  observer.observe(root, {
    childList: true,
    subtree: true,
    attributes: true,
    attributeFilter: ["hidden", "inert", "disabled"],
  });
  return () => {
    root.removeEventListener("focusin", onFocus);
    root.removeEventListener("focusout", onBlur);
    observer.disconnect();
  };
}

// A list whose rows can go while one of them holds the focus (deleted, removed, answered): the focus
// passes to the row that took its place, or to the one before it when it was the last, or to `fallback`
// when no row is left, instead of following the page's rule. A control that goes from a row that stays
// passes the focus to the row's control of the same name, else to its first. A row with no control left
// passes it on to the nearest row that has one, after it first.
//
// `holder` (a ref that keeps its identity) goes on an element that holds the list and stays while the
// rows come and go (the list itself may give way to an empty state). `passOn` is for a row that leaves
// but is still drawn for a moment: it passes the focus on at once if the row has it.
export function useFocusSuccessor(fallback: () => HTMLElement | null | undefined): {
  holder: (element: HTMLElement | null) => void;
  passOn: (row: Element | null) => void;
} {
  const keeper = useContext(FocusKeeperContext);
  const fallbackRef = useRef(fallback);
  fallbackRef.current = fallback;
  const pick: RowPicker = (row, name) => (row ? controlNear(row, name) : null) ?? fallbackRef.current() ?? null;
  const release = useRef<(() => void) | null>(null);
  const holder = useRef((element: HTMLElement | null) => {
    release.current?.();
    release.current = element && keeper ? keeper.holdList(element, pick) : null;
  });
  useEffect(
    () => () => {
      release.current?.();
      release.current = null;
    },
    [],
  );

  return {
    holder: holder.current,
    passOn: (row) => {
      if (!row || !row.contains(document.activeElement)) return;
      const name = controlName(document.activeElement as Element);
      pick(nearestRow(row.nextSibling, true) ?? nearestRow(row.previousSibling, false), name)?.focus();
    },
  };
}
