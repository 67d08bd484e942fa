// The focus in the cases where a control stays but can no longer hold it, or a row or card stays with
// nothing in it to press: the focus moves on by the page's one rule instead of falling to the page or to
// the top of the list.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { card, fullView, pairingView, quietView, idleReplies as idle } from "./fixtures.mjs";
import { expectFocus, focusedRow } from "./focus.mjs";
import { launch, openPanel } from "./harness.mjs";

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
