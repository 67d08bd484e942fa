// Where the focus is, as the keyboard tests see it.

import assert from "node:assert/strict";

import { WAIT_MS } from "./harness.mjs";

// What holds the focus, as a person would name it: "role name", or "body".
export function focusedName(page) {
  return page.evaluate(() => {
    const element = document.activeElement;
    if (!element || element === document.body) return "body";
    const role =
      element.getAttribute("role") ??
      ({ BUTTON: "button", H1: "heading", H2: "heading", SELECT: "combobox" }[element.tagName] ??
        (element.tagName === "INPUT" ? { range: "slider", checkbox: "checkbox" }[element.type] ?? "textbox" : element.tagName.toLowerCase()));
    const label = element.labels?.[0];
    // A busy button's text is its spinner's label.
    const spinner = element.querySelector(".spinner[aria-label]")?.getAttribute("aria-label");
    const name =
      element.getAttribute("aria-label") ??
      (label ? label.querySelector(".label")?.textContent ?? label.textContent : null) ??
      element.getAttribute("placeholder") ??
      (element.innerText || spinner || "");
    return `${role} ${name.replace(/\s+/g, " ").trim()}`;
  });
}

// Waits, up to the harness's deadline, for the focus to land on `expected`: focus moves after a render.
export async function expectFocus(panel, expected, what) {
  const deadline = Date.now() + WAIT_MS;
  let name = await focusedName(panel.page);
  while (name !== expected && Date.now() < deadline) {
    await panel.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
    name = await focusedName(panel.page);
  }
  assert.equal(name, expected, what);
}

// The row of the focused element, by the attribute that names it.
export function focusedRow(panel, selector, attribute) {
  return panel.page.evaluate(([rowSelector, name]) => document.activeElement.closest(rowSelector)?.getAttribute(name) ?? null, [selector, attribute]);
}
