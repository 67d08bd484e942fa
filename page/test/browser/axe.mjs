// Runs axe-core in a test page and reports the violations a person would meet: serious and critical ones.

import { createRequire } from "node:module";

import { installColours } from "./colours.mjs";

const axeSource = createRequire(import.meta.url)("axe-core").source;

// Waits until every animation and transition that ends has ended, so colours are measured at rest.
// Endless ones (the skeleton's pulse, the spinner) draw no text and are left running.
export async function settle(page) {
  await page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((animation) => animation.effect?.getComputedTiming().iterations !== Infinity)
        .map((animation) => animation.finished.catch(() => undefined)),
    ),
  );
}

// The serious and critical violations on the page as it is now, one line each. ARIA faults that axe
// leaves for review count too: a label on an element whose role takes none may not be read at all.
export async function axeViolations(page) {
  // Through the debugging protocol: the page's security policy refuses injected script elements.
  if (!(await page.evaluate(() => "axe" in window))) await page.evaluate(axeSource);
  await settle(page);
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ["violations", "incomplete"] });
    const aria = result.incomplete.filter((review) => review.id.startsWith("aria-"));
    return [...result.violations, ...aria].map((violation) => ({
      id: violation.id,
      impact: violation.impact,
      nodes: violation.nodes.map((node) => {
        const summary = node.failureSummary ?? [...node.any, ...node.all, ...node.none].map((check) => check.message).join(" ");
        return `${node.target.join(" ")}: ${summary.split("\n").filter((line) => !line.startsWith("Fix ")).join(" ").trim()}`;
      }),
    }));
  });
  return violations
    .filter((violation) => violation.impact === "serious" || violation.impact === "critical")
    .flatMap((violation) => violation.nodes.map((node) => `${violation.id} (${violation.impact}) ${node}`));
}

// What axe does not measure: the parts of a control a person must see to find it (WCAG 1.4.11, 3:1
// against what is around them) and placeholder text (4.5:1 against its field). Colours are the computed
// ones, laid over the backgrounds of every box behind; a control that is disabled or in a blocked part of
// the page needs none. One line per fault.
export async function controlContrastFaults(page) {
  await settle(page);
  await installColours(page);
  return page.evaluate(() => {
    const { parse, over, seen, around, ratio, fault } = window.__colours;
    const name = (element) =>
      element.tagName.toLowerCase() + [...element.classList].map((c) => `.${c}`).join("") +
      (element.getAttribute("aria-label") ? ` "${element.getAttribute("aria-label")}"` : "");

    const faults = [];
    const check = (element, part, colour, background, least) => {
      const line = fault(`${name(element)} ${part}`, colour, background, least);
      if (line) faults.push(line);
    };
    // Disabled controls and those of a blocked part of the page need no contrast.
    const active = (control) => !control.disabled && !control.closest("[inert], [aria-disabled='true']");
    const visible = (element) => element.checkVisibility({ opacityProperty: true, visibilityProperty: true });

    const fields = 'input:not([type="checkbox"], [type="radio"], [type="range"], [type="hidden"]), select, textarea';
    for (const field of document.querySelectorAll(fields)) {
      if (!visible(field) || !active(field)) continue;
      const style = getComputedStyle(field);
      const outside = around(field);
      const fill = seen(field);
      // Its edge is found by its border or by a fill that stands out, whichever shows more.
      const border = seen(field, parse(style.borderTopColor));
      const edge = parseFloat(style.borderTopWidth) > 0 && ratio(border, outside) >= ratio(fill, outside) ? border : fill;
      check(field, "edge", edge, outside, 3);
      if (field.placeholder) check(field, "placeholder", seen(field, parse(getComputedStyle(field, "::placeholder").color)), fill, 4.5);
    }
    // The switch's and the slider's drawn parts stand in for their see-through native inputs.
    for (const track of document.querySelectorAll(".switch-track, .slider-track")) {
      const control = track.closest(".switch, .pace-slider");
      if (!visible(track) || !active(control.querySelector("input"))) continue;
      const fill = seen(track);
      check(track, "track", fill, around(control), 3);
      if (track.classList.contains("switch-track")) {
        check(track, "knob", over(parse(getComputedStyle(track, "::after").backgroundColor), fill), fill, 3);
      } else {
        const thumb = track.querySelector(".slider-thumb");
        check(thumb, "edge", seen(thumb, parse(getComputedStyle(thumb).borderTopColor)), around(control), 3);
      }
    }
    return faults;
  });
}
