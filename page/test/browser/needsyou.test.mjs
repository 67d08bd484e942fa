// The Needs you tab: every answer layout, the row's actions, errors and the offline state.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { card, quietView } from "./fixtures.mjs";
import { launch, openPanel } from "./harness.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const replies = { lock_code: { ok: null }, portal_list: { ok: [] } };
const viewWith = (rows, extra = {}) =>
  quietView({ active_tab: "needs_you", needs_you: { rows, count: rows.length, offline: false, loading: false, ...extra } });
const options = (...labels) => labels.map((label, index) => ({ value: `v${index}`, label }));
const row = (panel, pick) => panel.page.locator(`.needs-you-row[data-pick="${pick}"]`);

describe("answers", () => {
  test("each layout sends the answer it makes, with the question's id when there is one", async () => {
    const rows = [
      card({ pick_id: "yn", answer_layout: "yes_no", question_text: "Can you relocate?", kind_chip: "Yes or no", question_id: "q1" }),
      card({ pick_id: "ch", answer_layout: "chips", options: options("Remote", "Hybrid"), question_text: "Where?", question_id: "q2" }),
      card({ pick_id: "se", answer_layout: "select", options: options("One", "Two", "Three", "Four", "Five"), question_text: "Pick", question_id: "q3" }),
      card({ pick_id: "mu", answer_layout: "multi", options: [{ value: "a", label: "A" }, { value: "b; c", label: "B" }, { value: "d", label: "D" }], question_text: "Which?", question_id: "q4" }),
      card({ pick_id: "tx", answer_layout: "text", kind: "number", question_text: "Years?" }),
      card({ pick_id: "da", answer_layout: "date", question_text: "Start date?", question_id: "q6" }),
    ];
    const panel = await openPanel(browser, { view: viewWith(rows), replies });
    await panel.waitForText("Can you relocate?");
    await panel.screenshot("needs-you");

    await row(panel, "yn").getByRole("button", { name: "No" }).click();
    await row(panel, "ch").getByRole("button", { name: "Hybrid" }).click();
    const select = row(panel, "se");
    assert.equal(await select.getByRole("button", { name: "Save" }).isDisabled(), true);
    await select.getByRole("combobox").selectOption("v3");
    await select.getByRole("button", { name: "Save" }).click();

    const multi = row(panel, "mu");
    assert.equal(await multi.getByRole("button", { name: "Save" }).isDisabled(), true);
    await multi.getByRole("checkbox", { name: "D" }).check();
    await multi.getByRole("checkbox", { name: "A" }).check();
    await multi.getByRole("button", { name: "Save" }).click();

    const text = row(panel, "tx");
    const field = text.getByPlaceholder("Type your answer");
    assert.equal(await field.getAttribute("inputmode"), "decimal");
    await field.fill("   ");
    assert.equal(await text.getByRole("button", { name: "Save" }).isDisabled(), true);
    await field.press("Enter");
    await field.fill(" 7 ");
    await field.press("Enter");

    await row(panel, "da").locator('input[type="date"]').fill("2025-05-01");
    await row(panel, "da").getByRole("button", { name: "Save" }).click();

    const calls = await panel.waitForCalls("answer_parked_question", 6);
    assert.deepEqual(
      calls.map((call) => call.args),
      [
        { pickId: "yn", value: "No", questionId: "q1" },
        { pickId: "ch", value: "v1", questionId: "q2" },
        { pickId: "se", value: "v3", questionId: "q3" },
        { pickId: "mu", value: "d; a", questionId: "q4" },
        { pickId: "tx", value: "7" },
        { pickId: "da", value: "2025-05-01", questionId: "q6" },
      ],
    );
    // Answered rows fade out and stay disabled while the view still carries them.
    assert.match(await row(panel, "yn").getAttribute("class"), /fading/);
    assert.equal(await row(panel, "yn").getByRole("button", { name: "Skip" }).isDisabled(), true);
    await panel.close();
  });

  test("a value holding the separator goes as JSON; rejections show their lines and allow another try", async () => {
    const rows = [
      card({ pick_id: "mu", answer_layout: "multi", options: [{ value: "x; y", label: "X" }, { value: "z", label: "Z" }], question_text: "Which?" }),
    ];
    const panel = await openPanel(browser, {
      view: viewWith(rows),
      replies: { ...replies, answer_parked_question: [{ err: "E_BAD_REQUEST" }, { err: { not: "text" } }, { ok: {} }] },
    });
    const multi = row(panel, "mu");
    await multi.getByRole("checkbox", { name: "X" }).check();
    await multi.getByRole("checkbox", { name: "Z" }).check();
    await multi.getByRole("button", { name: "Save" }).click();
    await panel.waitForText("That answer didn't fit. Try one of the choices.");
    await multi.getByRole("button", { name: "Save" }).click();
    await panel.waitForText("That didn't save. Try again.");
    await multi.getByRole("button", { name: "Save" }).click();
    const calls = await panel.waitForCalls("answer_parked_question", 3);
    assert.equal(calls[0].args.value, JSON.stringify(["x; y", "z"]));
    assert.equal("questionId" in calls[0].args, false);
    await panel.page.locator(".needs-you-row.fading").waitFor();
    // A new question on the same pick is a new row with an empty form.
    await panel.push(viewWith([{ ...rows[0], question_id: "next", question_text: "Next?" }]));
    await panel.waitForText("Next?");
    assert.equal(await multi.getByRole("checkbox", { name: "X" }).isChecked(), false);
    assert.doesNotMatch(await multi.getAttribute("class"), /fading/);
    await panel.close();
  });
});

describe("actions", () => {
  test("the first action follows the row: password, résumé, do it myself, open it here", async () => {
    const rows = [
      card({ pick_id: "aw", account_wall: true, portal_host: "globex.wd5.myworkdayjobs.com" }),
      card({ pick_id: "rs", needs_resume: true, reason_text: "No resume on this computer yet." }),
      card({ pick_id: "my", answer_layout: "text", question_text: "Why us?" }),
      card({ pick_id: "oh" }),
    ];
    const panel = await openPanel(browser, {
      view: viewWith(rows),
      replies: { ...replies, add_resume_via_dialog: { hold: true }, hand_off_pick: [{ err: "E_UNREACHABLE" }, { ok: {} }] },
    });
    await row(panel, "rs").getByRole("button", { name: "Add resume" }).click();
    // Every button of a row waits while one of its actions runs.
    await row(panel, "rs").getByRole("img", { name: "Add resume" }).waitFor();
    assert.equal(await row(panel, "rs").getByRole("button", { name: "Skip" }).isDisabled(), true);
    await panel.release("add_resume_via_dialog", { ok: null });
    await row(panel, "rs").getByRole("button", { name: "Add resume" }).waitFor();

    await row(panel, "my").getByRole("button", { name: "I'll do it myself" }).click();
    await row(panel, "my").getByRole("button", { name: "I'll do it myself" }).waitFor();
    await row(panel, "oh").getByRole("button", { name: "Open it here" }).click();
    const handoffs = await panel.waitForCalls("hand_off_pick", 2);
    assert.deepEqual(handoffs.map((call) => call.args), [{ pickId: "my" }, { pickId: "oh" }]);
    panel.assertClean();

    await row(panel, "aw").getByRole("button", { name: "Add password" }).click();
    await panel.waitForText("Add a password");
    assert.equal(await panel.page.getByPlaceholder("Paste the job link").inputValue(), "globex.wd5.myworkdayjobs.com");
    await panel.close();
  });

  test("skip fades the row; a rejected skip gives the buttons back", async () => {
    const panel = await openPanel(browser, {
      view: viewWith([card({ pick_id: "a" }), card({ pick_id: "b" })]),
      replies: { ...replies, skip_pick: [{ err: "E_UNREACHABLE" }, { ok: {} }] },
    });
    await row(panel, "a").getByRole("button", { name: "Skip" }).click();
    await row(panel, "a").getByRole("button", { name: "Skip" }).waitFor();
    assert.equal(await row(panel, "a").getByRole("button", { name: "Skip" }).isDisabled(), false);
    await row(panel, "b").getByRole("button", { name: "Skip" }).click();
    await panel.page.locator('.needs-you-row.fading[data-pick="b"]').waitFor();
    assert.deepEqual((await panel.calls("skip_pick")).map((call) => call.args), [{ pickId: "a" }, { pickId: "b" }]);
    await panel.push(viewWith([card({ pick_id: "a" })]));
    await row(panel, "b").waitFor({ state: "detached" });
    await panel.close();
  });

  test("a handed-off row shows its reasons and Show it, which says when the window is closed", async () => {
    const handed = card({
      pick_id: "h",
      handed_off: true,
      show_it: true,
      reason_text: "Ready on your computer. Check anything in an orange box, then press Submit.",
      original_reason_text: "They ask something only you can answer.",
      question_text: "Hidden question",
      answer_layout: "none",
    });
    const panel = await openPanel(browser, {
      view: viewWith([handed, card({ pick_id: "g", handed_off: true, show_it: false })]),
      replies: { ...replies, focus_handoff: [{ ok: false }, { ok: true }] },
    });
    await panel.waitForText("They ask something only you can answer.");
    assert.equal(await panel.page.getByText("Hidden question").count(), 0);
    assert.equal(await row(panel, "h").getByRole("button", { name: "Skip" }).count(), 0);
    assert.equal(await row(panel, "g").getByRole("button", { name: "Show it" }).count(), 0);
    await row(panel, "h").getByRole("button", { name: "Show it" }).click();
    await panel.waitForText("That window is closed.");
    await row(panel, "h").getByRole("button", { name: "Show it" }).click();
    await panel.page.getByText("That window is closed.").waitFor({ state: "detached" });
    assert.deepEqual(await panel.lastArgs("focus_handoff"), { pickId: "h" });
    await panel.close();
  });

  test("offline hides the answer form and the first action; Skip stays", async () => {
    const panel = await openPanel(browser, {
      view: viewWith([card({ pick_id: "o", answer_layout: "yes_no", question_text: "Visa?" })], { offline: true }),
      replies,
    });
    await panel.waitForText("No connection right now.");
    await panel.waitForText("Visa?");
    assert.equal(await row(panel, "o").getByRole("button", { name: "Yes" }).count(), 0);
    assert.equal(await row(panel, "o").getByRole("button", { name: "Skip" }).count(), 1);
    await panel.close();
  });

  test("while loading, three placeholder cards", async () => {
    const panel = await openPanel(browser, { view: viewWith([], { loading: true }), replies });
    await panel.page.locator(".needs-you-list[aria-busy=true] .needs-you-row").first().waitFor();
    assert.equal(await panel.page.locator(".needs-you-list .needs-you-row").count(), 3);
    await panel.close();
  });
});
