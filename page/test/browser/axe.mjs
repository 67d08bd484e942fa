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

// The serious and critical violations on the page as it is now, one line each.
export async function axeViolations(page) {
  // Through the debugging protocol: the page's security policy refuses injected script elements.
  if (!(await page.evaluate(() => "axe" in window))) await page.evaluate(axeSource);
  await settle(page);
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ["violations"] });
    return result.violations.map((violation) => ({
      id: violation.id,
      impact: violation.impact,
      nodes: violation.nodes.map((node) => `${node.target.join(" ")}: ${node.failureSummary?.split("\n").slice(1).join(" ").trim()}`),
    }));
  });
  return violations
    .filter((violation) => violation.impact === "serious" || violation.impact === "critical")
    .flatMap((violation) => violation.nodes.map((node) => `${violation.id} (${violation.impact}) ${node}`));
}
