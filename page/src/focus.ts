// Giving the focus back to the control that opened something, once that control is drawn again.
//
// Controls that open a sub-screen carry `data-return-focus` with a key of their own; the key of the one
// holding the focus is noted on opening and looked up again on return, as the control itself has been
// replaced by then.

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
