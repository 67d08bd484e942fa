// The focus in the cases where a control stays but can no longer hold it, or a row or card stays with
// nothing in it to press: the focus moves on by the page's one rule instead of falling to the page or to
// the top of the list; and no view the worker pushes leaves it on the page.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { PUSHED_REPLIES, PUSHED_VIEWS } from "./catalogue.mjs";
import { card, fullView, pairingView, quietView, idleReplies as idle } from "./fixtures.mjs";
import { expectFocus, focusedRow } from "./focus.mjs";
import { eachAtOnce, launch, openPanel, WAIT_MS } from "./harness.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});


describe("the focus where a control stays but can no longer hold it", () => {
  test("a control disabled while it has the focus passes it to the next control", async () => {
    // Pair is busy while the worker tries; a view that ends the attempt with no error leaves it disabled,
    // as no code is typed.
    const panel = await openPanel(browser, {
      view: pairingView({ pairing: { submitting: true, error_code: null } }),
      replies: { lock_code: { ok: null } },
    });
    await panel.page.getByRole("button", { name: "Pairing" }).focus();
    await expectFocus(panel, "button Pairing", "the busy Pair");
    await panel.push(pairingView());
    await panel.page.locator('button[type="submit"]:disabled').waitFor();
    await expectFocus(panel, "button Sign in with email instead", "Pair disabled");
    await panel.close();
  });

  test("a needs-you row that keeps its place but loses its controls passes the focus to the nearest row with one", async () => {
    const question = (id) => card({ pick_id: id, question_text: "Can you relocate?", answer_layout: "yes_no", question_id: `q-${id}` });
    const needsYou = (rows) => quietView({ active_tab: "needs_you", needs_you: { rows, count: rows.length, offline: false, loading: false } });
    const rows = [question("a"), question("b"), question("c")];
    let panel = await openPanel(browser, { view: needsYou(rows), replies: idle });
    // Handed off with no window to show: the middle row keeps its text and nothing to press.
    await panel.page.locator('.needs-you-row[data-pick="b"]').getByRole("button", { name: "I'll do it myself" }).focus();
    await panel.page.keyboard.press("Enter");
    await panel.waitForCalls("hand_off_pick");
    await panel.push(needsYou([rows[0], { ...rows[1], handed_off: true, show_it: false }, rows[2]]));
    await panel.page.locator('.needs-you-row[data-pick="b"] .action-line').waitFor({ state: "detached" });
    await expectFocus(panel, "button I'll do it myself", "a handed-off row");
    assert.equal(await focusedRow(panel, ".needs-you-row", "data-pick"), "c");
    await panel.close();

    // A skipped row whose next row has nothing to press: the focus goes on past it.
    const skipped = [question("a"), { ...question("b"), handed_off: true, show_it: false }, question("c")];
    panel = await openPanel(browser, { view: needsYou(skipped), replies: idle });
    await panel.page.locator('.needs-you-row[data-pick="a"]').getByRole("button", { name: "Skip" }).focus();
    await panel.page.keyboard.press("Enter");
    await panel.page.locator('.needs-you-row[data-pick="a"].fading').waitFor();
    await expectFocus(panel, "button Skip", "a skipped row before one with no controls");
    assert.equal(await focusedRow(panel, ".needs-you-row", "data-pick"), "c");
    await panel.close();
  });

  test("a card that goes hands the focus to the card that takes its place", async () => {
    let panel = await openPanel(browser, { view: quietView({ connection: "offline", headline: "Offline" }), replies: idle });
    await panel.page.getByRole("button", { name: "Retry now" }).focus();
    await panel.push(quietView({ resume_needed: true }));
    await panel.page.locator(".offline-card").waitFor({ state: "detached" });
    await expectFocus(panel, "button Add resume", "back online with a résumé card");
    assert.equal(await panel.page.evaluate(() => document.activeElement.closest(".resume-card") !== null), true);
    await panel.close();

    // The card that asks for a résumé after failures gives way to the one that asks for a first résumé.
    const breaker = "Add your resume to keep going.";
    panel = await openPanel(browser, { view: quietView({ resume_breaker_message: breaker }), replies: idle });
    await panel.page.locator(".resume-card").getByRole("button", { name: "Add resume" }).focus();
    await panel.push(quietView({ resume_needed: true }));
    await panel.page.getByText(breaker).waitFor({ state: "detached" });
    await expectFocus(panel, "button Add resume", "the next résumé card");
    assert.equal(await panel.page.evaluate(() => document.activeElement.closest(".resume-card") !== null), true);
    await panel.close();
  });

  test("the expanded current job's card says so and closes again from the keyboard", async () => {
    const panel = await openPanel(browser, { view: fullView(), replies: idle });
    const job = panel.page.locator(".current-card");
    await job.focus();
    await panel.page.keyboard.press("Enter");
    await panel.page.getByRole("tablist").waitFor();
    assert.equal(await job.getAttribute("aria-expanded"), "true", "expanded");
    await panel.page.keyboard.press("Shift+Tab");
    assert.equal(await job.evaluate((element) => element === document.activeElement), true, "the card is the stop before the tabs");
    await panel.page.keyboard.press("Enter");
    await panel.page.getByRole("tablist").waitFor({ state: "detached" });
    await panel.waitForText("4 queued · 18 today");
    assert.equal(await job.getAttribute("aria-expanded"), "false", "collapsed");
    assert.equal(await job.evaluate((element) => element === document.activeElement), true, "the card keeps the focus");
    await panel.close();
  });
});

// In the page: focuses its `index`th Tab stop, pushes `next`, and tells whether that control stayed, or
// went and the focus landed on something, or went and left the focus on the page; then pushes `back`.
async function pushOverFocus({ index, next, back, count, waitMs }) {
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve)));
  const stops = () =>
    [...document.querySelectorAll("button, input, select, textarea, [tabindex]")].filter(
      (control) =>
        control.tabIndex >= 0 && !control.matches(":disabled") && !control.closest("[hidden], [inert]") && control.getClientRects().length > 0,
    );
  // The view pushed back before has been drawn again.
  const end = performance.now() + waitMs;
  while (stops().length !== count && performance.now() < end) await frame();
  const control = stops()[index];
  if (!control) return { name: `stop ${index}`, outcome: "missing" };
  control.focus();
  const name = (control.getAttribute("aria-label") ?? control.innerText ?? "").replace(/\s+/g, " ").trim();
  window.__mock.push("worker://state", next);
  await frame();
  let outcome = "stayed";
  if (!control.isConnected || control.closest("[hidden], [inert]")) {
    const lost = () => document.activeElement === null || document.activeElement === document.body;
    const deadline = performance.now() + waitMs;
    while (lost() && performance.now() < deadline) await frame();
    outcome = lost() ? "body" : "landed";
  }
  window.__mock.push("worker://state", back);
  return { name, outcome };
}

describe("pushed views", () => {
  test("a push that removes the focused control never leaves the focus on the page", async () => {
    const fallen = [];
    // Each view in a tab of its own, a few at once, with every other view pushed over each of its
    // controls in turn: opening a view and reaching its state costs more than the pushes.
    await eachAtOnce(PUSHED_VIEWS, 6, async (from) => {
      // Each fall waits out its deadline: a few tell enough.
      if (fallen.length >= 10) return;
      const panel = await openPanel(browser, { view: from.view, replies: PUSHED_REPLIES });
      await panel.page.locator(".screen").waitFor();
      // Settled: the checklist and the lock code have come.
      await panel.page.waitForFunction(() => !document.querySelector(".skeleton"), null, { timeout: WAIT_MS }).catch(() => undefined);
      const count = await panel.page.evaluate(
        () =>
          [...document.querySelectorAll("button, input, select, textarea, [tabindex]")].filter(
            (control) =>
              control.tabIndex >= 0 && !control.matches(":disabled") && !control.closest("[hidden], [inert]") && control.getClientRects().length > 0,
          ).length,
      );
      for (const to of PUSHED_VIEWS.filter((view) => view !== from)) {
        for (let index = 0; index < count; index += 1) {
          const { name, outcome } = await panel.page.evaluate(pushOverFocus, {
            index,
            next: to.view,
            back: from.view,
            count,
            waitMs: 5_000,
          });
          if (outcome === "body" || outcome === "missing") fallen.push(`${from.name} → ${to.name}: ${name} (${outcome})`);
        }
      }
      await panel.close();
    });
    assert.deepEqual(fallen, []);
  });
});
