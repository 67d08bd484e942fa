// Every screen and state, in the light and the dark theme: no serious or critical accessibility fault, every
// control and placeholder stands out from what is around it, no text names a Mac-only thing to a person on
// Linux, and every control stays inside the view from 288 CSS pixels wide up (the 360-pixel panel at 125 %
// text).

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { axeViolations, controlContrastFaults } from "./axe.mjs";
import { STATES } from "./catalogue.mjs";
import { launch, openPanel } from "./harness.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// Texts and names a person reads or hears, shown or not.
function personFacingTexts() {
  const texts = [document.body.textContent ?? ""];
  for (const element of document.body.querySelectorAll("[aria-label], [placeholder], [title], [alt], [aria-valuetext]")) {
    for (const name of ["aria-label", "placeholder", "title", "alt", "aria-valuetext"]) {
      const value = element.getAttribute(name);
      if (value) texts.push(value);
    }
  }
  return texts;
}

// The controls drawn (partly) outside the view's width, one line each.
function controlsOutsideView() {
  const controls = document.querySelectorAll("button, input, select, textarea, a[href], [tabindex]:not([tabindex='-1'])");
  return Array.from(controls)
    .filter((control) => control.getClientRects().length > 0 && !control.closest("[hidden]"))
    .map((control) => ({ control, rect: control.getBoundingClientRect() }))
    .filter(({ rect }) => rect.left < -0.5 || rect.right > innerWidth + 0.5)
    .map(({ control, rect }) => {
      const name = control.getAttribute("aria-label") ?? control.innerText ?? control.getAttribute("placeholder") ?? "";
      return `${control.tagName.toLowerCase()} "${name.replace(/\s+/g, " ").trim()}" at x=${Math.round(rect.left)}..${Math.round(rect.right)} of ${innerWidth}`;
    });
}

const WIDTHS = [288, 320, 360];

const MAC_ONLY = /.{0,40}(\bMac\b|macOS|keychain|Always Allow).{0,40}/gi;

// Each screen in a tab of its own, a few at once: a screen's checks wait on the page more than they work.
// Both themes are checked in the one tab, the dark one first; the widths don't depend on the theme and are
// checked with the light one.
describe("every screen", { concurrency: 6 }, () => {
  for (const state of STATES) {
    test(state.name, async () => {
      const panel = await openPanel(browser, state.open);
      await state.reach(panel);
      for (const scheme of ["dark", "light"]) {
        await panel.page.emulateMedia({ colorScheme: scheme });
        assert.deepEqual(await axeViolations(panel.page), [], `${state.name}, ${scheme} theme`);
        assert.deepEqual(await controlContrastFaults(panel.page), [], `${state.name}, ${scheme} theme: controls`);
      }
      for (const width of WIDTHS) {
        await panel.page.setViewportSize({ width, height: 640 });
        assert.deepEqual(await panel.page.evaluate(controlsOutsideView), [], `${state.name}, ${width} pixels wide`);
      }
      const macTexts = (await panel.page.evaluate(personFacingTexts)).flatMap((text) => text.match(MAC_ONLY) ?? []);
      assert.deepEqual(macTexts, [], `${state.name}: texts that name a Mac-only thing`);
      await panel.close();
    });
  }
});
