// Runs axe-core in a test page and reports the violations a person would meet: serious and critical ones.

import { createRequire } from "node:module";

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
  return page.evaluate(() => {
    const parse = (text) => {
      const match = text.match(/rgba?\(([\d.]+)[ ,]+([\d.]+)[ ,]+([\d.]+)(?:[ ,/]+([\d.]+))?\)/);
      if (!match) throw new Error(`unexpected colour ${text}`);
      return { r: +match[1], g: +match[2], b: +match[3], a: match[4] === undefined ? 1 : +match[4] };
    };
    const over = (top, below) => ({
      r: top.r * top.a + below.r * (1 - top.a),
      g: top.g * top.a + below.g * (1 - top.a),
      b: top.b * top.a + below.b * (1 - top.a),
      a: 1,
    });
    // The colour of the page behind an element, itself included or not.
    const behind = (element, itself) => {
      const layers = [];
      for (let node = itself ? element : element.parentElement; node; node = node.parentElement) {
        const colour = parse(getComputedStyle(node).backgroundColor);
        if (colour.a > 0) layers.push(colour);
        if (colour.a === 1) break;
      }
      return layers.reduceRight((below, top) => over(top, below), { r: 255, g: 255, b: 255, a: 1 });
    };
    const luminance = ({ r, g, b }) =>
      [r, g, b]
        .map((v) => v / 255)
        .map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
        .reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
    const ratio = (one, two) => {
      const [light, dark] = [luminance(one), luminance(two)].sort((x, y) => y - x);
      return (light + 0.05) / (dark + 0.05);
    };
    const hex = ({ r, g, b }) => `#${[r, g, b].map((v) => Math.round(v).toString(16).padStart(2, "0")).join("")}`;
    const name = (element) =>
      element.tagName.toLowerCase() + [...element.classList].map((c) => `.${c}`).join("") +
      (element.getAttribute("aria-label") ? ` "${element.getAttribute("aria-label")}"` : "");

    const faults = [];
    const check = (element, part, colour, background, least) => {
      const value = ratio(colour, background);
      if (value < least) faults.push(`${name(element)} ${part}: ${value.toFixed(2)}:1, ${hex(colour)} on ${hex(background)}`);
    };
    // Disabled controls and those of a blocked part of the page need no contrast.
    const active = (control) => !control.disabled && !control.closest("[inert], [aria-disabled='true']");
    const seen = (element) => element.checkVisibility({ opacityProperty: true, visibilityProperty: true });

    const fields = 'input:not([type="checkbox"], [type="radio"], [type="range"], [type="hidden"]), select, textarea';
    for (const field of document.querySelectorAll(fields)) {
      if (!seen(field) || !active(field)) continue;
      const style = getComputedStyle(field);
      const around = behind(field, false);
      const fill = behind(field, true);
      // Its edge is found by its border or by a fill that stands out, whichever shows more.
      const border = over(parse(style.borderTopColor), fill);
      const edge = parseFloat(style.borderTopWidth) > 0 && ratio(border, around) >= ratio(fill, around) ? border : fill;
      check(field, "edge", edge, around, 3);
      if (field.placeholder) check(field, "placeholder", over(parse(getComputedStyle(field, "::placeholder").color), fill), fill, 4.5);
    }
    // The switch's and the slider's drawn parts stand in for their see-through native inputs.
    for (const track of document.querySelectorAll(".switch-track, .slider-track")) {
      const control = track.closest(".switch, .pace-slider");
      if (!seen(track) || !active(control.querySelector("input"))) continue;
      const fill = behind(track, true);
      check(track, "track", fill, behind(control, false), 3);
      if (track.classList.contains("switch-track")) {
        check(track, "knob", over(parse(getComputedStyle(track, "::after").backgroundColor), fill), fill, 3);
      } else {
        const thumb = track.querySelector(".slider-thumb");
        check(thumb, "edge", over(parse(getComputedStyle(thumb).borderTopColor), behind(thumb, true)), behind(control, false), 3);
      }
    }
    return faults;
  });
}
