// A small options menu behind a dots button: opened by click or keyboard, moved through with the arrow
// keys, closed by Escape, by a choice or by a press outside; focus goes back to its button. It opens whole
// in view: inside the window and the boxes around it, however large the text.

import type { ComponentChildren } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";

import { RETURN_FOCUS } from "./focus";
import { Icon } from "./icons";
import { revealWhole } from "./reveal";

// Closes something when a mouse-down lands outside the element.
export function useOutsideMouseDown(open: boolean, close: () => void) {
  const ref = useRef<HTMLDivElement>(null);
  const closeRef = useRef(close);
  closeRef.current = close;
  // Registered as the menu appears, so a press right after opening it counts.
  useLayoutEffect(() => {
    if (!open) return;
    const onDown = (event: MouseEvent) => {
      if (ref.current && event.target instanceof Node && !ref.current.contains(event.target)) closeRef.current();
    };
    document.addEventListener("mousedown", onDown, true);
    return () => document.removeEventListener("mousedown", onDown, true);
  }, [open]);
  return ref;
}

// How far an open menu keeps from the edges of what shows of it.
const MENU_MARGIN = 4;

// The part of the window's width an element can show in: the window, narrowed by every box around the
// element that cuts what runs past it.
function shownSpan(element: HTMLElement): { left: number; right: number } {
  let left = 0;
  let right = document.documentElement.clientWidth;
  for (let box = element.parentElement; box && box !== document.body; box = box.parentElement) {
    if (getComputedStyle(box).overflowX === "visible") continue;
    const inner = box.getBoundingClientRect().left + box.clientLeft;
    left = Math.max(left, inner);
    right = Math.min(right, inner + box.clientWidth);
  }
  return { left, right };
}

// Hung from the right of its button, a menu runs past the left of a narrow window: it is narrowed to the
// room there is, moved back inside, and scrolled into view whole.
function fitMenu(menu: HTMLElement) {
  menu.style.removeProperty("--menu-room");
  menu.style.removeProperty("--menu-shift");
  const span = shownSpan(menu);
  const left = span.left + MENU_MARGIN;
  const right = span.right - MENU_MARGIN;
  menu.style.setProperty("--menu-room", `${Math.max(0, right - left)}px`);
  const rect = menu.getBoundingClientRect();
  const shift = rect.left < left ? left - rect.left : rect.right > right ? right - rect.right : 0;
  if (shift !== 0) menu.style.setProperty("--menu-shift", `${shift}px`);
  revealWhole(menu);
}

export interface MenuItem {
  key: string;
  label: ComponentChildren;
  onChoose: () => void;
}

// `returnKey`: the button's return-focus key, for a sub-screen a choice opens (focus.ts).
export function OptionsMenu({ label, items, returnKey }: { label: string; items: MenuItem[]; returnKey?: string }) {
  const [open, setOpen] = useState(false);
  const anchor = useOutsideMouseDown(open, () => setOpen(false));
  const trigger = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);

  const entries = () => Array.from(menu.current?.querySelectorAll<HTMLButtonElement>('[role="menuitem"]') ?? []);
  // Before it is first drawn, and again when the window's size (or the text size) changes.
  useLayoutEffect(() => {
    const shown = menu.current;
    if (!open || !shown) return;
    const fit = () => fitMenu(shown);
    fit();
    window.addEventListener("resize", fit);
    return () => window.removeEventListener("resize", fit);
  }, [open]);
  useEffect(() => {
    if (open) entries()[0]?.focus();
  }, [open]);

  const close = () => {
    setOpen(false);
    trigger.current?.focus();
  };

  const onMenuKey = (event: KeyboardEvent) => {
    const all = entries();
    const at = all.indexOf(document.activeElement as HTMLButtonElement);
    const move = (index: number) => {
      event.preventDefault();
      all[(index + all.length) % all.length]?.focus();
    };
    if (event.key === "Escape") {
      // Only the menu closes, not what holds it.
      event.stopPropagation();
      close();
    } else if (event.key === "ArrowDown") move(at + 1);
    else if (event.key === "ArrowUp") move(at - 1);
    else if (event.key === "Home") move(0);
    else if (event.key === "End") move(all.length - 1);
  };

  return (
    <div class="menu-anchor" ref={anchor}>
      <button
        ref={trigger}
        type="button"
        class="icon-button small"
        aria-label={label}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((shown) => !shown)}
        {...(returnKey === undefined ? {} : { [RETURN_FOCUS]: returnKey })}
      >
        <Icon name="dots" />
      </button>
      {open && (
        <div class="menu" role="menu" aria-label={label} ref={menu} onKeyDown={onMenuKey}>
          {items.map((item) => (
            <button
              key={item.key}
              type="button"
              role="menuitem"
              onClick={() => {
                close();
                item.onChoose();
              }}
            >
              {item.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
