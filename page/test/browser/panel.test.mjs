// The main panel: header, cards, compact and expanded forms, tabs, the pace ring, the résumé kit, the
// update card, the sign-in nudge and the notices popover.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { fullView, notice, quietView, rendition } from "./fixtures.mjs";
import { launch, openPanel } from "./harness.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const quietReplies = { lock_code: { ok: { code: "7KQ2-M9XD-4RTP" } }, portal_list: { ok: [] } };

describe("header", () => {
  test("the bell's badge counts unread notices up to 99+; the pause pill follows the view", async () => {
    const panel = await openPanel(browser, { view: quietView({ notices_unread: 100 }), replies: quietReplies });
    const bell = panel.page.getByRole("button", { name: "Notifications" });
    for (const [count, badge] of [[100, "99+"], [99, "99"], [0, null]]) {
      await panel.push(quietView({ notices_unread: count, headline: `n${count}` }));
      await panel.waitForText(`n${count}`);
      const badges = bell.locator(".badge");
      if (badge === null) assert.equal(await badges.count(), 0);
      else assert.equal(await panel.text(badges), badge);
    }
    const pill = panel.page.getByRole("button", { name: "Pause" });
    assert.equal(await pill.getAttribute("aria-pressed"), "false");
    await pill.click();
    assert.deepEqual(await panel.lastArgs("set_paused"), { paused: true });
    await panel.push(quietView({ paused: true, run_state: "paused", headline: "Worker is paused" }));
    await panel.page.getByRole("button", { name: "Resume", exact: true }).click();
    assert.deepEqual(await panel.lastArgs("set_paused"), { paused: false });
    // An error hides the pill; the bell stays.
    await panel.push(quietView({ run_state: "error", headline: "Worker is on" }));
    await panel.page.locator(".pause-pill").waitFor({ state: "detached" });
    assert.equal(await bell.count(), 1);
    await panel.close();
  });

  test("the bell says its count and stays readable beside the badge at every count", async () => {
    const panel = await openPanel(browser, { view: quietView(), replies: quietReplies });
    const bell = panel.page.locator(".bell");
    for (const [count, name] of [[0, "Notifications"], [3, "Notifications, 3 unread"], [99, "Notifications, 99 unread"], [100, "Notifications, 99+ unread"]]) {
      await panel.push(quietView({ notices_unread: count }));
      await panel.page.getByRole("button", { name, exact: true }).waitFor();
      if (count === 0) continue;
      const covered = await bell.evaluate((button) => {
        const glyph = button.querySelector("svg").getBoundingClientRect();
        const badge = button.querySelector(".badge").getBoundingClientRect();
        const width = Math.max(0, Math.min(glyph.right, badge.right) - Math.max(glyph.left, badge.left));
        const height = Math.max(0, Math.min(glyph.bottom, badge.bottom) - Math.max(glyph.top, badge.top));
        return (width * height) / (glyph.width * glyph.height);
      });
      assert.equal(covered, 0, `the ${count} badge covers ${Math.round(covered * 100)} % of the bell`);
    }
    await panel.screenshot("bell-99-plus");
    await panel.close();
  });

  test("the headline keeps to one line beside the badge and the pill; the subhead takes the line under", async () => {
    const panel = await openPanel(browser, { view: quietView(), replies: quietReplies });
    await panel.page.evaluate(() => document.fonts.ready);
    const paused = { paused: true, run_state: "paused", headline: "Worker is paused" };
    for (const view of [
      quietView({ ...paused, notices_unread: 100, subhead: "12 waiting for you" }),
      quietView({ ...paused, notices_unread: 3 }),
      quietView({ connection: "offline", headline: "Offline", notices_unread: 100, subhead: "1 waiting for you" }),
      quietView({ headline: "Awaiting settings", notices_unread: 100 }),
    ]) {
      await panel.push(view);
      await panel.waitForText(view.headline);
      const layout = await panel.page.locator(".panel-header").evaluate((header) => {
        const lines = (element) => {
          const range = document.createRange();
          range.selectNodeContents(element);
          return new Set([...range.getClientRects()].map((rect) => Math.round(rect.top))).size;
        };
        const box = (selector) => header.querySelector(selector)?.getBoundingClientRect();
        const [headline, subhead, actions] = [box("h1"), box(".subhead"), box(".header-actions")];
        return {
          headline: lines(header.querySelector("h1")),
          subhead: subhead ? lines(header.querySelector(".subhead")) : 0,
          underBoth: subhead ? subhead.top >= headline.bottom - 1 && subhead.top >= actions.bottom - 1 : null,
          beside: headline.top < actions.bottom && headline.bottom > actions.top,
        };
      });
      const subhead = view.subhead ? 1 : 0;
      assert.deepEqual(layout, { headline: 1, subhead, underBoth: view.subhead ? true : null, beside: true }, view.headline);
    }
    await panel.close();
  });
});

describe("panel forms", () => {
  test("a running fill shows the compact form until the person opens it", async () => {
    const panel = await openPanel(browser, { view: fullView(), replies: quietReplies });
    await panel.waitForText("4 queued · 18 today");
    assert.equal(await panel.page.getByRole("tablist").count(), 0);
    assert.equal(await panel.text(panel.page.locator(".held-card .muted")), "Approve on your phone or at app.ombrel.com");
    await panel.screenshot("panel-compact");
    await panel.page.getByRole("button", { name: /Applying to Northwind/ }).click();
    await panel.page.getByRole("tablist", { name: "Worker panel sections" }).waitFor();
    // It stays open while the panel shows, whatever the next views say.
    await panel.push(fullView({ headline: "again" }));
    await panel.waitForText("again");
    assert.equal(await panel.page.getByRole("tablist").count(), 1);
    await panel.close();
  });

  test("a hand-off fill, no fill, or no connection open the tabs at once", async () => {
    const views = [
      fullView({ current: { ...fullView().current, handoff: true, note: "Filling it in on your computer. Wait until it stops." } }),
      fullView({ current: null }),
      fullView({ connection: "offline" }),
    ];
    for (const view of views) {
      const panel = await openPanel(browser, { view, replies: quietReplies });
      await panel.page.getByRole("tablist").waitFor();
      await panel.close();
    }
  });

  // The fill ends and the tabs take the compact form's place: they fade in only where the person saw the
  // compact form go. Each step runs in one go in the page, before a frame can come between.
  test("the tabs fade in only when the person saw them come", async () => {
    const ended = fullView({ current: null });
    // As the window reports itself shown or hidden (null: neither), the fill's end arrives.
    const reportThenPush = ([view, shown]) => {
      if (shown !== null) {
        Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (shown ? "visible" : "hidden") });
        Object.defineProperty(document, "hidden", { configurable: true, get: () => !shown });
        document.dispatchEvent(new Event("visibilitychange"));
      }
      window.__mock.push("worker://state", view);
    };
    const cases = [
      { name: "seen ending", before: null, fades: true },
      { name: "ended while hidden", before: false, fades: false },
      { name: "ended as the window came into view, before it was drawn", before: true, fades: false },
    ];
    for (const { name, before, fades } of cases) {
      const panel = await openPanel(browser, { view: fullView(), replies: quietReplies });
      await panel.waitForText("4 queued · 18 today");
      if (before === true) await panel.setShown(false);
      // Drawn a few frames as it is.
      await panel.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(resolve)))));
      await panel.page.evaluate(reportThenPush, [ended, before]);
      await panel.page.getByRole("tablist").waitFor();
      assert.equal(await panel.page.locator(".tabs-area.fade-in").count(), fades ? 1 : 0, name);
      await panel.close();
    }

    // The page learns late that its window went: a fade begun meanwhile does not wait for the next show.
    const panel = await openPanel(browser, { view: fullView(), replies: quietReplies });
    await panel.waitForText("4 queued · 18 today");
    await panel.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(resolve)))));
    const states = await panel.page.evaluate(async (view) => {
      window.__mock.push("worker://state", view);
      await new Promise((resolve) => setTimeout(resolve));
      const area = document.querySelector(".tabs-area.fade-in");
      const fading = area ? area.getAnimations().map((animation) => animation.playState) : null;
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
      Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
      document.dispatchEvent(new Event("visibilitychange"));
      return { fading, hidden: area ? area.getAnimations().filter((animation) => animation.playState === "running").length : null };
    }, ended);
    assert.deepEqual(states, { fading: ["running"], hidden: 0 });
    await panel.close();
  });

  test("offline dims and blocks the body while Retry now, the update card and the header work", async () => {
    const update = { version: "0.2.0", notes: "Faster fills.", downloading: false, ready: false, error_code: null, busy: false };
    const panel = await openPanel(browser, {
      view: fullView({ connection: "offline", headline: "Offline", update }),
      replies: quietReplies,
    });
    await panel.waitForText("No connection to Ombrel. Trying again every 20 seconds.");
    const body = panel.page.locator(".panel-body");
    assert.equal(await body.evaluate((element) => getComputedStyle(element).opacity), "0.35");
    assert.equal(await body.evaluate((element) => element.inert), true);
    await panel.screenshot("panel-offline");
    await panel.page.getByRole("tab", { name: "Skipped" }).click({ force: true, timeout: 2000 }).catch(() => undefined);
    assert.equal((await panel.calls("set_tab")).length, 0, "the blocked body takes no clicks");
    await panel.page.getByRole("button", { name: "Retry now" }).click();
    await panel.waitForCalls("retry_now");
    await panel.page.getByRole("button", { name: "Restart now" }).click();
    await panel.waitForCalls("install_update");
    await panel.page.getByRole("button", { name: "Pause" }).click();
    await panel.waitForCalls("set_paused");
    await panel.close();
  });

  test("while the account's settings can't be had a card says why, read out as it comes, and goes with them", async () => {
    const waiting = { headline: "Awaiting settings" };
    const unreached = "Can't reach your account's settings. Trying again.";
    const panel = await openPanel(browser, { view: quietView(waiting), replies: quietReplies });
    await panel.waitForText("Awaiting settings");
    assert.equal(await panel.page.locator(".settings-card").count(), 0);
    await panel.push(quietView({ ...waiting, settings_note: unreached }));
    const note = panel.page.getByRole("status").filter({ hasText: unreached });
    await note.waitFor();
    assert.equal(await note.locator(".settings-card").count(), 1);
    await panel.screenshot("panel-settings-unreached");
    await panel.push(quietView());
    await panel.waitForText("Worker is on");
    await panel.page.locator(".settings-card").waitFor({ state: "detached" });
    panel.assertClean();
    await panel.close();
  });

  test("résumé problems show their cards, whose button adds a résumé", async () => {
    const panel = await openPanel(browser, {
      view: quietView({ resume_breaker_message: "Add your resume to keep going.", resume_needed: true }),
      replies: { ...quietReplies, add_resume_via_dialog: { err: "E_CANCELLED" } },
    });
    await panel.waitForText("Add your resume to keep going.");
    await panel.waitForText("Add your resume to start applying.");
    await panel.page.locator(".resume-card").first().getByRole("button", { name: "Add resume" }).click();
    await panel.waitForCalls("add_resume_via_dialog");
    await panel.page.getByRole("tablist").waitFor();
    panel.assertClean();
    await panel.close();
  });
});

describe("tabs", () => {
  test("queue rows keep the trailing column; tones follow the row", async () => {
    const panel = await openPanel(browser, { view: fullView({ current: null }), replies: quietReplies });
    const rows = panel.page.locator(".rows .row");
    await rows.first().waitFor();
    assert.equal(await rows.count(), 4);
    const trailing = rows.locator(".trailing");
    assert.equal(await trailing.nth(0).getAttribute("class"), "trailing tone-warning");
    // An empty trailing text keeps the row's height with a no-break space.
    assert.equal(await trailing.nth(1).textContent(), "\u00a0");
    assert.equal(await trailing.nth(3).evaluate((element) => getComputedStyle(element).visibility), "hidden");
    const heights = await trailing.evaluateAll((items) => items.map((item) => item.getBoundingClientRect().height));
    assert.equal(new Set(heights).size, 1, `trailing heights ${heights}`);
    assert.equal(await panel.text(panel.page.getByRole("tab", { name: /Needs you/ }).locator(".badge")), "2");
    await panel.screenshot("panel-queue");
    await panel.close();
  });

  test("long titles and company names wrap in the queue and the log, never cut", async () => {
    const company = "Supercalifragilisticexpialidocious-International-Holdings";
    const view = fullView({
      current: null,
      queue: [
        {
          pick_id: "q-1",
          letter: "S",
          title: "Getting Senior Staff Software Engineer, Developer Productivity and Infrastructure ready for you",
          meta: `${company} · Workday`,
          trailing: "next",
          trailing_tone: "steel",
        },
      ],
      today: [{ id: "t-1", time: "09:41", text: `Sent · ${company}`, mark: "receipt" }],
    });
    const panel = await openPanel(browser, { view, replies: quietReplies });
    const shownInFull = (locator) =>
      locator.evaluateAll((texts) =>
        texts.map((text) => {
          const row = text.closest(".row").getBoundingClientRect();
          const box = text.getBoundingClientRect();
          const cut = text.scrollWidth > text.clientWidth || text.scrollHeight > text.clientHeight;
          return { text: text.textContent, cut, inRow: box.left >= row.left && box.right <= row.right, lines: Math.round(box.height / parseFloat(getComputedStyle(text).lineHeight)) };
        }),
      );
    await panel.page.locator(".rows .row").first().waitFor();
    for (const tab of ["Queue", "Journey"]) {
      await panel.page.getByRole("tab", { name: tab }).click();
      const texts = await shownInFull(panel.page.locator(".rows .row-title, .rows .row-text p"));
      assert.ok(texts.length >= 1, tab);
      for (const text of texts) {
        assert.equal(text.cut, false, `${tab}: ${text.text}`);
        assert.equal(text.inRow, true, `${tab}: ${text.text}`);
        assert.ok(text.lines >= 2, `${tab}: ${text.text} takes ${text.lines} line(s)`);
      }
    }
    await panel.close();
  });

  test("the journey shows the pace ring and the log marks", async () => {
    const panel = await openPanel(browser, { view: fullView({ current: null, active_tab: "today" }), replies: quietReplies });
    await panel.waitForText("today · 12 per hour");
    const arc = panel.page.locator(".ring-arc");
    assert.equal(Number(await arc.getAttribute("data-fraction")), 18 / 96);
    const marks = await panel.page.locator(".log-row .mark").evaluateAll((items) => items.map((item) => item.getAttribute("aria-label")));
    assert.deepEqual(marks, ["Sent", "Code", "Asked", "Sent"]);
    await panel.screenshot("panel-journey");
    await panel.push(fullView({ current: null, active_tab: "today", counts: { queued: 4, today: 200, per_hour: 12 } }));
    await panel.page.locator('.ring-arc[data-fraction="1"]').waitFor();
    await panel.push(fullView({ current: null, active_tab: "today", counts: { queued: 4, today: 5, per_hour: 0 } }));
    await panel.page.locator('.ring-arc[data-fraction="0"]').waitFor({ state: "attached" });
    await panel.close();
  });

  test("loading and empty tabs", async () => {
    const panel = await openPanel(browser, { view: quietView({ loading: true }), replies: quietReplies });
    await panel.page.locator(".skeleton-row").first().waitFor();
    assert.equal(await panel.page.locator(".tab-panel .skeleton-row").count(), 3);
    const empty = {
      queue: "Waiting for jobs. Pick some on your phone.",
      today: "Nothing yet today. Applications appear here as they go out.",
      skipped: "Nothing skipped. Anything the worker would have had to guess at lands here.",
      needs_you: "Nothing needs you. The worker is handling it.",
    };
    for (const [tab, text] of Object.entries(empty)) {
      await panel.push(quietView({ active_tab: tab }));
      await panel.waitForText(text);
    }
    await panel.page.getByRole("button", { name: "Open app.ombrel.com" }).count();
    await panel.close();
  });
});

describe("cards", () => {
  test("the update card's buttons share one pressed mark; a rejection gives them back", async () => {
    const update = { version: "0.2.0", notes: "Faster fills.", downloading: false, ready: false, error_code: null, busy: false };
    const panel = await openPanel(browser, {
      view: quietView({ update }),
      replies: { ...quietReplies, install_update: { hold: true }, snooze_update: { err: "E_X" } },
    });
    const restart = panel.page.getByRole("button", { name: "Restart now" });
    const later = panel.page.getByRole("button", { name: "Later" });
    await panel.screenshot("update-card");
    await restart.click();
    await panel.waitForText("Restarting…");
    assert.equal(await later.isDisabled(), true);
    await panel.release("install_update", { err: "E_UPDATE_INSTALL_FAILED" });
    await panel.waitForText("Restart now");
    assert.equal(await later.isDisabled(), false);
    await later.click();
    await panel.waitForCalls("snooze_update");
    assert.equal(await later.isDisabled(), false);
    await panel.push(quietView({ update: { ...update, busy: true, error_code: "E_UPDATE_INSTALL_FAILED" } }));
    await panel.waitForText("After this one finishes");
    await panel.waitForText("That didn't work. It'll try again later, or click Restart now to try again.");
    assert.equal(await panel.page.getByRole("button", { name: "After this one finishes" }).isDisabled(), true);
    panel.assertClean();
    await panel.close();
  });

  test("the sign-in nudge disables both buttons while one runs", async () => {
    const nudge = { title: "Sign into Google once", body: "Sign into Google once in Ombrel's window. Job sites then treat you like a regular person." };
    const panel = await openPanel(browser, {
      view: quietView({ google_signin_nudge: nudge }),
      replies: { ...quietReplies, open_google_signin: { hold: true } },
    });
    const open = panel.page.getByRole("button", { name: "Open the sign-in window" });
    await open.click();
    assert.equal(await panel.page.locator(".nudge-card").getByRole("button", { name: "Later" }).isDisabled(), true);
    await panel.release("open_google_signin", { err: "the bundled browser is not installed yet" });
    await panel.page.locator(".nudge-card button:not([disabled])").nth(1).waitFor();
    panel.assertClean();
    await panel.close();
  });

  test("the résumé kit: rows, the one-résumé warning, remove and keep", async () => {
    const panel = await openPanel(browser, { view: fullView({ current: null }), replies: quietReplies });
    const kit = panel.page.locator(".resume-kit");
    await panel.waitForText("PDF · v3 · Used for applications");
    await panel.waitForText("DOCX · v1 · Not on this computer");
    await panel.waitForText("This resume is on your other computer. Add it here once and we're set.");
    assert.match(await kit.locator(".resume-row").nth(1).getAttribute("class"), /dimmed/);
    const removes = kit.getByRole("button", { name: "Remove" });
    await removes.first().click();
    const group = kit.getByRole("group", { name: "Remove this resume?" });
    await group.waitFor();
    assert.equal(await group.getByText("This is your only resume. Ombrel can't apply without one.").count(), 0);
    assert.equal(await group.getByRole("button", { name: "Keep" }).evaluate((b) => b === document.activeElement), true);
    await panel.page.keyboard.press("Escape");
    await group.waitFor({ state: "detached" });
    await removes.nth(1).click();
    await group.getByRole("button", { name: "Remove" }).click();
    assert.deepEqual(await panel.lastArgs("remove_resume"), { id: "r-2" });

    await panel.push(fullView({ current: null, resume_kit: [rendition({ format: "rtf", chosen: true })] }));
    await panel.waitForText("RTF · v3 · Applies with this");
    await kit.getByRole("button", { name: "Remove" }).click();
    await panel.waitForText("This is your only resume. Ombrel can't apply without one.");
    await panel.push(fullView({ current: null, resume_kit_loading: true }));
    await kit.locator(".skeleton").first().waitFor();
    await panel.push(fullView({ current: null, resume_kit: [], resume_kit_error: "The resume could not be added." }));
    await panel.waitForText("No resume on this computer yet.");
    await panel.waitForText("The resume could not be added.");
    await panel.close();
  });

  test("the just-paired card shows the lock code until Got it", async () => {
    const panel = await openPanel(browser, {
      view: quietView(),
      replies: quietReplies,
      session: { "ombrel.justPaired": "1" },
    });
    await panel.waitForText("This computer is paired. Its lock code:");
    assert.equal(await panel.text(panel.page.locator(".just-paired .lock-code")), "7KQ2-M9XD-4RTP");
    await panel.screenshot("panel-just-paired");
    await panel.page.getByRole("button", { name: "Got it" }).click();
    assert.equal(await panel.page.locator(".just-paired").isHidden(), true);
    assert.equal(await panel.page.evaluate(() => sessionStorage.getItem("ombrel.justPaired")), null);
    await panel.close();
  });
});

describe("notices popover", () => {
  const rows = [
    notice({ id: "a", kind: "pairing_lost", severity: "needs_you", title: "This computer was unpaired", detail: null }),
    notice({ id: "b", kind: "sidecar_crash", severity: "needs_you", title: "The browser engine crashed", resolved: true, read: true }),
    notice({ id: "c", kind: "lockbox_failed", title: "A password did not arrive", portal_host: "globex.wd5.myworkdayjobs.com" }),
  ];

  test("lists on opening, marks and deletes through the menu, sends reports", async () => {
    const panel = await openPanel(browser, {
      view: quietView({ notices_unread: 2 }),
      replies: { ...quietReplies, notices_list: { hold: true }, notices_send_report: { hold: true } },
    });
    await panel.page.getByRole("button", { name: "Notifications" }).click();
    const popover = panel.page.locator(".popover");
    await popover.locator(".skeleton").first().waitFor();
    // Pressed while loading it does nothing.
    await panel.page.getByRole("button", { name: "Mark all as read" }).click();
    assert.equal((await panel.calls("notices_mark_all_read")).length, 0);
    await panel.release("notices_list", { ok: rows });
    await panel.waitForText("This computer was unpaired");
    assert.equal(await panel.text(popover.locator("h2 .badge")), "2");
    assert.match(await popover.locator(".notice-glyph").first().getAttribute("class"), /tone-error/);
    assert.doesNotMatch(await popover.locator(".notice-glyph").nth(1).getAttribute("class"), /tone-error/);
    await panel.screenshot("notices");

    // Each change shows at once, before the worker has answered and the list is asked for again.
    const options = popover.getByRole("button", { name: "Notification options" });
    await options.nth(2).click();
    await panel.page.getByRole("menuitem", { name: "Mark read" }).click();
    assert.deepEqual(await panel.lastArgs("notices_mark_read"), { id: "c", read: true });
    assert.equal(await panel.text(popover.locator("h2 .badge")), "1");
    assert.equal(await popover.locator(".notice-row").nth(2).locator(".unread-dot").count(), 0);
    await options.first().click();
    await panel.page.getByRole("menuitem", { name: "Delete" }).click();
    assert.deepEqual(await panel.lastArgs("notices_dismiss"), { id: "a" });
    assert.equal(await popover.locator(".notice-row").count(), 2);
    assert.equal(await popover.locator("h2 .badge").count(), 0);
    // The list asked for after the mark, answered after the delete, is older than what shows: dropped.
    const marked = rows.map((row) => (row.id === "c" ? { ...row, read: true } : row));
    await panel.release("notices_list", { ok: marked });
    await panel.release("notices_list", { ok: marked.slice(1) });
    await panel.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
    assert.equal(await popover.locator(".notice-row").count(), 2);
    await panel.waitForText("The browser engine crashed");

    // A pushed view whose unread count moved brings the worker's list into the open popover.
    await panel.push(quietView({ notices_unread: 1 }));
    await panel.release("notices_list", { ok: [notice({ id: "d", title: "A new receipt" }), ...marked.slice(1)] });
    await panel.waitForText("A new receipt");
    assert.equal(await panel.text(popover.locator("h2 .badge")), "1");

    await options.first().click();
    await panel.page.getByRole("menu").waitFor();
    await panel.page.mouse.click(5, 5);
    await panel.page.getByRole("menu").waitFor({ state: "detached" });

    await popover.getByRole("button", { name: "Send to Ombrel" }).click();
    await panel.waitForText("Sending…");
    await panel.release("notices_send_report", { err: "E_UNREACHABLE" });
    await popover.getByRole("button", { name: "Send to Ombrel" }).waitFor();
    assert.deepEqual(await panel.lastArgs("notices_send_report"), { id: "b" });

    await panel.page.getByRole("button", { name: "Mark all as read" }).click();
    await panel.waitForCalls("notices_mark_all_read");
    assert.equal(await popover.locator("h2 .badge").count(), 0);
    assert.equal(await popover.locator(".unread-dot").count(), 0);
    await panel.page.keyboard.press("Escape");
    await popover.waitFor({ state: "detached" });
    panel.assertClean();
    await panel.close();
  });

  test("Add password closes the popover and opens the form for the notice's job site", async () => {
    const panel = await openPanel(browser, {
      view: quietView(),
      replies: { ...quietReplies, notices_list: { ok: rows } },
    });
    await panel.page.getByRole("button", { name: "Notifications" }).click();
    await panel.page.getByRole("button", { name: "Add password" }).click();
    await panel.waitForText("Add a password");
    assert.equal(await panel.page.getByPlaceholder("Paste the job link").inputValue(), "globex.wd5.myworkdayjobs.com");
    await panel.page.getByRole("button", { name: "Cancel" }).click();
    await panel.page.getByRole("tablist").waitFor();
    await panel.close();
  });

  test("an empty list says all caught up and offers no mark-all", async () => {
    const panel = await openPanel(browser, { view: quietView(), replies: { ...quietReplies, notices_list: { ok: [] } } });
    await panel.page.getByRole("button", { name: "Notifications" }).click();
    await panel.waitForText("All caught up. Nothing to show you right now.");
    assert.equal(await panel.page.getByRole("button", { name: "Mark all as read" }).count(), 0);
    await panel.close();
  });
});

describe("motion", () => {
  // What moves on the page now: animations that change more than opacity, and every box, its ::before
  // and its ::after, whose changes would be drawn over time.
  const motion = (page) =>
    page.evaluate(() => {
      const moving = document
        .getAnimations()
        .filter((animation) =>
          animation.effect
            .getKeyframes()
            .some((frame) => Object.keys(frame).some((key) => !["offset", "computedOffset", "easing", "composite", "opacity"].includes(key))),
        )
        .map((animation) => `${animation.effect.target.className} ${animation.animationName ?? animation.transitionProperty}`);
      const timed = [];
      for (const element of document.querySelectorAll("*")) {
        for (const pseudo of [null, "::before", "::after"]) {
          const durations = getComputedStyle(element, pseudo).transitionDuration.split(",");
          if (durations.some((duration) => parseFloat(duration) > 0)) timed.push(`${element.className}${pseudo ?? ""}`);
        }
      }
      return { moving: [...new Set(moving)], timed: timed.length };
    });

  test("follows a request for less motion: nothing turns, slides or grows over time", async () => {
    for (const reducedMotion of ["no-preference", "reduce"]) {
      const panel = await openPanel(browser, {
        view: quietView({ loading: true, notices_unread: 1 }),
        replies: {
          ...quietReplies,
          notices_list: { ok: [notice({ kind: "sidecar_crash", severity: "needs_you", title: "The browser engine crashed" })] },
          notices_send_report: { hold: true },
        },
      });
      await panel.page.emulateMedia({ reducedMotion });
      await panel.page.locator(".tab-panel .skeleton-row").first().waitFor();
      const loading = await motion(panel.page);
      await panel.page.getByRole("button", { name: /Notifications/ }).click();
      await panel.page.getByRole("button", { name: "Send to Ombrel" }).click();
      await panel.waitForText("Sending…");
      const sending = await motion(panel.page);
      if (reducedMotion === "reduce") {
        assert.deepEqual([loading, sending], [{ moving: [], timed: 0 }, { moving: [], timed: 0 }]);
      } else {
        // The same steps show motion when nobody asks for less: the check sees what it looks for.
        assert.ok(sending.moving.some((name) => name.startsWith("spinner")), JSON.stringify(sending));
        assert.ok(loading.timed > 0);
      }
      await panel.close();
    }
  });
});
