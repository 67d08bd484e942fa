// The page from the keyboard alone: every Tab stop shows that it has the focus, the tabs take the arrow
// keys, Home and End, and opening and closing each popover, menu and sub-screen leaves the focus on what
// opened it or on the new screen's heading, never on the page itself.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { card, fullView, notice, pairingView, portal, quietView, rendition, idleReplies as idle } from "./fixtures.mjs";
import { settle } from "./axe.mjs";
import { installColours } from "./colours.mjs";
import { expectFocus, focusedName, focusedRow } from "./focus.mjs";
import { launch, openPanel } from "./harness.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// The pixels around the focused element, with the focus and without it, must differ: a focus nobody can
// see is no focus. The element gets the focus back afterwards, shown as a keyboard focus.
async function assertFocusShows(panel) {
  const page = panel.page;
  const box = await page.evaluate(() => {
    const element = document.activeElement;
    // Tab selects a field's text; the highlight is no focus ring.
    if (element instanceof HTMLInputElement && element.type !== "range" && element.type !== "checkbox") {
      element.setSelectionRange(element.value.length, element.value.length);
    }
    const rect = element.getBoundingClientRect();
    const pad = 6;
    const x = Math.max(0, rect.left - pad);
    const y = Math.max(0, rect.top - pad);
    return {
      x,
      y,
      width: Math.min(innerWidth, rect.right + pad) - x,
      height: Math.min(innerHeight, rect.bottom + pad) - y,
    };
  });
  const shot = () => page.screenshot({ clip: box, animations: "disabled", caret: "hide" });
  const withFocus = await shot();
  await page.evaluate(() => {
    window.__focused = document.activeElement;
    window.__focused.blur();
  });
  const withoutFocus = await shot();
  const shown = await page.evaluate(() => {
    window.__focused.focus();
    return window.__focused.matches(":focus-visible");
  });
  assert.equal(shown, true, "the focus came back as a keyboard focus");
  return !withFocus.equals(withoutFocus);
}

// Presses Tab `count` times; returns the names of the stops and those whose focus could not be seen.
async function walk(panel, count) {
  const stops = [];
  const unseen = [];
  for (let i = 0; i < count; i += 1) {
    await panel.page.keyboard.press("Tab");
    const name = await focusedName(panel.page);
    stops.push(name);
    if (name !== "body" && !(await assertFocusShows(panel))) unseen.push(name);
  }
  return { stops, unseen };
}


describe("Tab walks", { concurrency: 2 }, () => {
  test("the main panel: every stop in order, each showing its focus", async () => {
    const panel = await openPanel(browser, {
      view: fullView({ current: null, settings: { keep_awake: true, pace_per_hour: 12, auto_mode: true } }),
      replies: idle,
    });
    await panel.page.locator(".resume-kit .resume-row").first().waitFor();
    const { stops, unseen } = await walk(panel, 12);
    assert.deepEqual(stops, [
      "button Notifications, 3 unread",
      "button Pause",
      "tab Queue",
      "switch Keep the computer awake while the worker runs",
      "button Job site passwords Workday (private beta) None yet",
      "slider Pace",
      "button Unpair this computer",
      "button Add resume",
      "button Remove",
      "button Remove",
      "body",
      "button Notifications, 3 unread",
    ]);
    assert.deepEqual(unseen, [], "stops whose focus cannot be seen");
    await panel.close();
  });

  test("the pairing screen in its error style: the focused code box stands out", async () => {
    const panel = await openPanel(browser, {
      view: pairingView({ pairing: { submitting: false, error_code: "E_PAIRING_INVALID" } }),
      replies: { lock_code: { ok: null } },
    });
    await panel.alerts().waitFor();
    await expectFocus(panel, "textbox Pairing code digit 1 of 6", "the first box takes the focus");
    assert.equal(await assertFocusShows(panel), true, "box 1 shows its focus");
    const { stops, unseen } = await walk(panel, 5);
    assert.deepEqual(stops, [2, 3, 4, 5, 6].map((n) => `textbox Pairing code digit ${n} of 6`));
    assert.deepEqual(unseen, []);
    await panel.close();
  });

  test("a password card: its options button, drawn at the top right, comes before the controls under it", async () => {
    const panel = await openPanel(browser, {
      view: quietView(),
      replies: {
        ...idle,
        portal_list: { ok: [portal({ host: "globex.wd5.myworkdayjobs.com", status: "failed", reason: "wrong_password" })] },
        portal_reveal: { ok: { password: "s3cret" } },
      },
    });
    await panel.page.getByRole("button", { name: /Job site passwords/ }).click();
    await panel.page.getByRole("button", { name: "Options for Globex" }).click();
    await panel.page.getByRole("menuitem", { name: "Show password" }).click();
    await panel.page.getByRole("button", { name: "Hide password" }).waitFor();
    await panel.page.getByRole("button", { name: "Add", exact: true }).focus();
    const stops = [];
    for (let i = 0; i < 6; i += 1) {
      await panel.page.keyboard.press("Tab");
      stops.push(await focusedName(panel.page));
    }
    assert.deepEqual(stops, [
      "button Options for Globex",
      "textbox Password for Globex",
      "button Hide password",
      "button Copy",
      "button Update password",
      "button Try again",
    ]);
    await panel.close();
  });

  test("a focused field that waits for the worker keeps its focus ring at 3:1 in both themes", async () => {
    const cases = [
      {
        name: "a pairing code box while the code is tried",
        open: { view: pairingView(), replies: { lock_code: { ok: null } } },
        wait: async (panel) => {
          await expectFocus(panel, "textbox Pairing code digit 1 of 6", "the first box takes the focus");
          await panel.page.keyboard.type("123456");
          await panel.push(pairingView({ pairing: { submitting: true, error_code: null } }));
          await panel.page.locator('.code-box[aria-disabled="true"]').first().waitFor();
        },
        focused: "textbox Pairing code digit 6 of 6",
      },
      {
        name: "a needs-you answer while it is saved",
        open: {
          view: quietView({
            active_tab: "needs_you",
            needs_you: { rows: [card({ answer_layout: "text", question_text: "Years?" })], count: 1, offline: false, loading: false },
          }),
          replies: { ...idle, answer_parked_question: { hold: true } },
        },
        wait: async (panel) => {
          await panel.page.getByPlaceholder("Type your answer").fill("5");
          await panel.page.keyboard.press("Enter");
          await panel.page.locator('.input[aria-disabled="true"]').waitFor();
        },
        focused: "textbox Years?",
      },
    ];
    const faults = [];
    for (const { name, open, wait, focused } of cases) {
      const panel = await openPanel(browser, open);
      await wait(panel);
      await expectFocus(panel, focused, `${name}: the field keeps the focus`);
      await installColours(panel.page);
      for (const scheme of ["light", "dark"]) {
        await panel.page.emulateMedia({ colorScheme: scheme });
        await settle(panel.page);
        const fault = await panel.page.evaluate(() => {
          const { parse, seenOutside, around, fault } = window.__colours;
          const field = document.activeElement;
          const style = getComputedStyle(field);
          if (!field.matches(":focus-visible") || style.outlineStyle === "none") return "no focus ring";
          return fault("focus ring", seenOutside(field, parse(style.outlineColor)), around(field), 3);
        });
        if (fault) faults.push(`${name} · ${scheme}: ${fault}`);
      }
      await panel.close();
    }
    assert.deepEqual(faults, []);
  });

  test("the password form and the needs-you rows show every focus", async () => {
    const rows = [
      card({ pick_id: "se", answer_layout: "select", options: [{ value: "a", label: "A" }], question_text: "Pick one size", question_id: "q" }),
      card({ pick_id: "mu", answer_layout: "multi", options: [{ value: "a", label: "A" }], question_text: "Which?", question_id: "r" }),
    ];
    const panel = await openPanel(browser, {
      view: quietView({ active_tab: "needs_you", needs_you: { rows, count: 2, offline: false, loading: false } }),
      replies: { ...idle, portal_save: { ok: { code: "not_workday" } } },
    });
    await panel.page.getByRole("tab", { name: /Needs you/ }).focus();
    const needsYou = await walk(panel, 6);
    assert.deepEqual(needsYou.stops, ["combobox Pick one size", "button I'll do it myself", "button Skip", "checkbox A", "button I'll do it myself", "button Skip"]);
    assert.deepEqual(needsYou.unseen, []);

    await panel.page.getByRole("button", { name: /Job site passwords/ }).click();
    await panel.page.getByRole("button", { name: "Add a password" }).click();
    await panel.page.getByPlaceholder("Paste the job link").fill("https://example.com/jobs");
    await panel.page.getByPlaceholder("The one you made the account with").fill("jordan@example.com");
    await panel.page.getByPlaceholder("Password").fill("s3cret");
    await panel.page.getByPlaceholder("Password").press("Enter");
    await panel.waitForText("That link isn’t a Workday job site.");
    // The refused field, in its error style, still shows when it has the focus.
    await panel.page.getByRole("button", { name: "Back" }).focus();
    const form = await walk(panel, 5);
    assert.deepEqual(form.stops, ["textbox Job site", "textbox Email or username", "textbox Password", "button Show password", "button Save"]);
    assert.deepEqual(form.unseen, []);
    await panel.close();
  });
});

describe("tabs", () => {
  test("arrows move along the tabs and wrap; Home and End go to the first and the last", async () => {
    const panel = await openPanel(browser, { view: quietView(), replies: idle });
    await panel.page.getByRole("tab", { name: "Queue" }).focus();
    for (const [key, tab, sent] of [
      ["ArrowRight", "Journey", "today"],
      ["End", "Needs you", "needs_you"],
      ["ArrowRight", "Queue", "queue"],
      ["ArrowLeft", "Needs you", "needs_you"],
      ["Home", "Queue", "queue"],
    ]) {
      await panel.page.keyboard.press(key);
      await expectFocus(panel, `tab ${tab}`, key);
      assert.equal(await panel.page.getByRole("tab", { name: tab }).getAttribute("aria-selected"), "true", key);
      assert.deepEqual(await panel.lastArgs("set_tab"), { tab: sent }, key);
    }
    await panel.close();
  });
});

describe("where the focus lands", { concurrency: 2 }, () => {
  test("the notices popover and its menus hand the focus back on Escape and on a choice", async () => {
    const rows = [notice({ title: "A receipt could not be filed" }), notice({ id: "00000000-0000-4000-8000-000000000002", title: "Second" })];
    const panel = await openPanel(browser, { view: quietView({ notices_unread: 2 }), replies: { ...idle, notices_list: { ok: rows } } });
    const bell = panel.page.getByRole("button", { name: "Notifications, 2 unread" });
    await bell.focus();
    await panel.page.keyboard.press("Enter");
    await panel.waitForText("Second");
    assert.equal(await bell.getAttribute("aria-expanded"), "true");
    await expectFocus(panel, "button Notifications, 2 unread", "opening leaves the focus on the bell");

    const options = panel.page.getByRole("button", { name: "Notification options" });
    await options.first().focus();
    await panel.page.keyboard.press("Enter");
    await expectFocus(panel, "menuitem Mark read", "an opened menu takes the focus");
    await panel.page.keyboard.press("ArrowDown");
    await expectFocus(panel, "menuitem Delete", "ArrowDown");
    await panel.page.keyboard.press("ArrowDown");
    await expectFocus(panel, "menuitem Mark read", "ArrowDown wraps");
    await panel.page.keyboard.press("Escape");
    await panel.page.getByRole("menu").waitFor({ state: "detached" });
    await expectFocus(panel, "button Notification options", "Escape closes only the menu");
    assert.equal(await panel.page.locator(".popover").count(), 1);

    await panel.page.keyboard.press("Enter");
    await expectFocus(panel, "menuitem Mark read", "the menu opens again");
    await panel.page.keyboard.press("End");
    await expectFocus(panel, "menuitem Delete", "End");
    await panel.setReply("notices_list", { ok: rows.slice(1) });
    await panel.page.keyboard.press("Enter");
    assert.deepEqual(await panel.lastArgs("notices_dismiss"), { id: rows[0].id });
    // The deleted row goes at once; its place, and the focus, go to the row after it.
    await panel.page.locator(".notice-row").filter({ hasText: rows[0].title }).waitFor({ state: "detached" });
    await expectFocus(panel, "button Notification options", "a deleted row passes the focus to the next one");
    assert.equal(await panel.page.evaluate(() => document.activeElement.closest(".notice-row")?.innerText.includes("Second")), true);
    // Deleting the last one leaves the list's heading with it.
    await panel.page.keyboard.press("Enter");
    await expectFocus(panel, "menuitem Mark read", "the last row's menu");
    await panel.page.keyboard.press("End");
    await panel.setReply("notices_list", { ok: [] });
    await panel.page.keyboard.press("Enter");
    await panel.waitForText("All caught up. Nothing to show you right now.");
    await expectFocus(panel, "heading Notifications", "the last row deleted");

    await panel.page.keyboard.press("Escape");
    await panel.page.locator(".popover").waitFor({ state: "detached" });
    await expectFocus(panel, "button Notifications, 2 unread", "Escape in the popover");
    await panel.close();
  });

  test("the passwords screen: its heading on opening, and back to what opened each sub-screen", async () => {
    const panel = await openPanel(browser, {
      view: quietView(),
      replies: { ...idle, portal_list: { ok: [portal()] }, portal_reveal: { ok: { password: "hunter2" } } },
    });
    const row = panel.page.getByRole("button", { name: /Job site passwords/ });
    await row.focus();
    await panel.page.keyboard.press("Enter");
    await expectFocus(panel, "heading Job site passwords", "opening the passwords screen");
    await panel.page.keyboard.press("Shift+Tab");
    await expectFocus(panel, "button Back", "the back button comes before the title");
    await panel.page.keyboard.press("Enter");
    await panel.page.getByRole("tablist").waitFor();
    await expectFocus(panel, "button Job site passwords Workday (private beta) 1 saved", "leaving the passwords screen");

    await panel.page.keyboard.press("Enter");
    const options = panel.page.getByRole("button", { name: "Options for Acme Corp Jobs" });
    await options.focus();
    await panel.page.keyboard.press("Enter");
    await expectFocus(panel, "menuitem Show password", "the row's menu");
    await panel.page.keyboard.press("Enter");
    await panel.page.getByRole("textbox", { name: "Password for Acme Corp Jobs" }).waitFor();
    await expectFocus(panel, "button Hide password", "after Show password, the control that hides it again");
    await panel.page.keyboard.press("Enter");
    await expectFocus(panel, "button Options for Acme Corp Jobs", "hiding the password");

    await panel.page.keyboard.press("Enter");
    await expectFocus(panel, "menuitem Show password", "the row's menu again");
    await panel.page.keyboard.press("End");
    await expectFocus(panel, "menuitem Remove", "End in the row's menu");
    await panel.page.keyboard.press("Enter");
    await expectFocus(panel, "button Cancel", "the remove confirm starts on Cancel");
    await panel.page.keyboard.press("Enter");
    await expectFocus(panel, "button Options for Acme Corp Jobs", "Cancel in the remove confirm");

    await panel.page.keyboard.press("Enter");
    await expectFocus(panel, "menuitem Show password", "the row's menu once more");
    await panel.page.keyboard.press("ArrowDown");
    await expectFocus(panel, "menuitem Update password", "ArrowDown in the row's menu");
    await panel.page.keyboard.press("Enter");
    await expectFocus(panel, "textbox Password", "the update form opens on the password field");
    await panel.page.getByRole("button", { name: "Cancel" }).focus();
    await panel.page.keyboard.press("Enter");
    await expectFocus(panel, "button Options for Acme Corp Jobs", "the form returns to what opened it");
    await panel.close();
  });

  test("the unpair sheet and the forms opened from a row or a notice return to their openers", async () => {
    const rows = [card({ pick_id: "pw", account_wall: true, portal_host: "globex.wd5.myworkdayjobs.com" })];
    const panel = await openPanel(browser, {
      view: quietView({ active_tab: "needs_you", needs_you: { rows, count: 1, offline: false, loading: false }, notices_unread: 1 }),
      replies: {
        ...idle,
        notices_list: { ok: [notice({ kind: "lockbox_failed", title: "A password did not arrive", portal_host: "globex.wd5.myworkdayjobs.com" })] },
      },
    });
    await panel.page.getByRole("button", { name: "Unpair this computer" }).focus();
    await panel.page.keyboard.press("Enter");
    await expectFocus(panel, "heading Unpair this computer?", "opening the unpair sheet");
    await panel.page.getByRole("button", { name: "Cancel" }).focus();
    await panel.page.keyboard.press("Enter");
    await expectFocus(panel, "button Unpair this computer", "leaving the unpair sheet");

    await panel.page.locator('.needs-you-row[data-pick="pw"]').getByRole("button", { name: "Add password" }).focus();
    await panel.page.keyboard.press("Enter");
    await expectFocus(panel, "heading Add a password", "a form with a host but no username starts on its title");
    await panel.page.getByRole("button", { name: "Back" }).focus();
    await panel.page.keyboard.press("Enter");
    await expectFocus(panel, "button Add password", "back to the needs-you row");
    assert.equal(await panel.page.evaluate(() => document.activeElement.closest(".needs-you-row")?.dataset.pick), "pw");

    await panel.page.getByRole("button", { name: /^Notifications/ }).focus();
    await panel.page.keyboard.press("Enter");
    await panel.page.locator(".popover").getByRole("button", { name: "Add password" }).focus();
    await panel.page.keyboard.press("Enter");
    await expectFocus(panel, "heading Add a password", "the form from a notice");
    await panel.page.getByRole("button", { name: "Cancel" }).focus();
    await panel.page.keyboard.press("Enter");
    await expectFocus(panel, "button Notifications, 1 unread", "the popover it came from was opened by the bell");
    await panel.close();
  });

  test("the résumé remove confirmation gives the focus back to its Remove", async () => {
    const panel = await openPanel(browser, { view: quietView({ resume_kit: [rendition(), rendition({ id: "r-2", name: "Other.pdf" })] }), replies: idle });
    const trigger = panel.page.locator(".resume-row").nth(1).getByRole("button", { name: "Remove" });
    for (const close of ["Escape", "Keep", "Remove"]) {
      await trigger.focus();
      await panel.page.keyboard.press("Enter");
      await expectFocus(panel, "button Keep", `the confirmation starts on Keep (${close})`);
      if (close === "Escape") await panel.page.keyboard.press("Escape");
      else {
        await panel.page.locator(".confirm-group").getByRole("button", { name: close }).focus();
        await panel.page.keyboard.press("Enter");
      }
      await panel.page.locator(".confirm-group").waitFor({ state: "detached" });
      await expectFocus(panel, "button Remove", close);
      assert.equal(await trigger.evaluate((button) => button === document.activeElement), true, close);
    }
    assert.deepEqual(await panel.lastArgs("remove_resume"), { id: "r-2" });
    await panel.close();
  });
});

describe("when a control goes or waits", { concurrency: 2 }, () => {
  test("a control that goes hands the focus to what replaces it or to the screen's heading", async () => {
    // The current job's card, pressed, gives way to the tabs.
    let panel = await openPanel(browser, { view: fullView(), replies: idle });
    // It says that it opens, and shows it.
    const job = panel.page.getByRole("button", { name: /Applying to Northwind/, expanded: false });
    assert.equal(await job.locator(".expand-sign").isVisible(), true, "the sign that it opens");
    await job.focus();
    await panel.page.keyboard.press("Enter");
    await panel.page.getByRole("tablist").waitFor();
    await expectFocus(panel, "tab Queue", "the expanded job");
    await panel.close();

    // Got it takes the card after pairing away.
    panel = await openPanel(browser, { view: quietView(), replies: idle, session: { "ombrel.justPaired": "1" } });
    await panel.page.getByRole("button", { name: "Got it" }).focus();
    await panel.page.keyboard.press("Enter");
    await expectFocus(panel, "tab Queue", "Got it");
    // Going offline blocks the panel body: a focus inside it goes to Retry now, and on to the next
    // control when the connection comes back and the offline card goes.
    await panel.page.getByRole("switch").focus();
    await panel.push(quietView({ connection: "offline" }));
    await expectFocus(panel, "button Retry now", "going offline");
    await panel.push(quietView());
    await expectFocus(panel, "tab Queue", "back online");
    await panel.close();

    // The report screens give way to the screen under them.
    panel = await openPanel(browser, { view: quietView(), replies: { ...idle, get_last_crash: { ok: { message: "engine died" } } } });
    await panel.waitForScreen("crash");
    await panel.page.getByRole("button", { name: "Not now" }).focus();
    await panel.page.keyboard.press("Enter");
    await panel.waitForScreen("panel");
    await expectFocus(panel, "heading Worker is on", "Not now on the crash screen");
    await panel.setReply("open_external", { err: "refused" });
    await panel.page.getByRole("button", { name: "Open app.ombrel.com" }).click();
    await panel.waitForScreen("error");
    await panel.page.getByRole("button", { name: "Close" }).focus();
    await panel.page.keyboard.press("Enter");
    await panel.waitForScreen("panel");
    await expectFocus(panel, "heading Worker is on", "Close on the error screen");
    await panel.close();
  });

  test("the worker's answer that removes what was pressed hands the focus to the next control or the new screen", async () => {
    const update = { version: "0.2.0", notes: null, downloading: false, ready: false, error_code: null, busy: false };
    const setup = (fields) =>
      quietView({ screen: "setup", setup: { headline: "Setting up Ombrel", body: "Downloading", percent: 10, error_code: null, busy: false, ...fields } });
    const onboarding = [{ label: "Paired with your account", status: "ok", detail: "This computer is paired.", action_label: null, action_url: null }];
    const cases = [
      { what: "update Later", view: quietView({ update }), button: (p) => p.locator(".update-card").getByRole("button", { name: "Later" }), next: quietView(), lands: "tab Queue" },
      { what: "update Restart now", view: quietView({ update }), button: (p) => p.getByRole("button", { name: "Restart now" }), next: quietView(), lands: "tab Queue" },
      {
        what: "the pairing screen's update Later",
        view: pairingView({ update }),
        button: (p) => p.getByRole("button", { name: "Later" }),
        next: pairingView(),
        lands: "textbox Pairing code digit 1 of 6",
      },
      {
        what: "nudge Later",
        view: quietView({ google_signin_nudge: { title: "Sign in to Google", body: "Some sites want it." } }),
        button: (p) => p.locator(".nudge-card").getByRole("button", { name: "Later" }),
        next: quietView(),
        lands: "button Add resume",
      },
      { what: "Add resume on the résumé card", view: quietView({ resume_needed: true }), button: (p) => p.locator(".resume-card").getByRole("button"), next: quietView(), lands: "tab Queue" },
      {
        what: "Add resume on the breaker card",
        view: fullView({ current: null, resume_breaker_message: "Add your resume to keep going." }),
        button: (p) => p.locator(".resume-card").getByRole("button"),
        next: fullView({ current: null }),
        lands: "tab Queue",
      },
      {
        what: "onboarding Continue",
        view: quietView({ screen: "onboarding" }),
        ready: (p) => p.getByText("Paired with your account").waitFor(),
        button: (p) => p.getByRole("button", { name: "Continue" }),
        next: quietView(),
        lands: "heading Worker is on",
      },
      {
        what: "Pair",
        view: pairingView(),
        ready: async (p) => {
          await p.getByLabel("Pairing code digit 1 of 6").focus();
          await p.keyboard.type("123456");
        },
        button: (p) => p.getByRole("button", { name: "Pair", exact: true }),
        next: quietView({ screen: "onboarding" }),
        lands: "heading Getting set up",
      },
      {
        what: "set-up Try again",
        view: setup({ headline: "Could not download the browser", body: "No room.", error_code: "E_SETUP_DISK_FULL" }),
        button: (p) => p.getByRole("button", { name: "Try again" }),
        next: setup({}),
        lands: "heading Setting up Ombrel",
      },
      { what: "the current job's card as its job ends", view: fullView(), button: (p) => p.locator(".current-card.as-button"), press: false, next: fullView({ current: null }), lands: "tab Queue" },
    ];
    for (const { what, view, ready, button, press = true, next, lands } of cases) {
      const panel = await openPanel(browser, {
        view,
        replies: {
          ...idle,
          get_onboarding_checklist: { ok: onboarding },
          snooze_update: { hold: true },
          install_update: { hold: true },
          dismiss_google_signin_nudge: { hold: true },
          add_resume_via_dialog: { hold: true },
          dismiss_onboarding: { hold: true },
          retry_setup: { hold: true },
        },
      });
      await ready?.(panel.page);
      await button(panel.page).focus();
      if (press) await panel.page.keyboard.press("Enter");
      await panel.push(next);
      await expectFocus(panel, lands, what);
      await panel.close();
    }

    // A failed command opens the error screen in place of the one whose button was pressed.
    const panel = await openPanel(browser, { view: quietView(), replies: { ...idle, open_external: { err: "refused" } } });
    await panel.page.getByRole("button", { name: "Open app.ombrel.com" }).focus();
    await panel.page.keyboard.press("Enter");
    await panel.waitForScreen("error");
    await expectFocus(panel, "heading Something went wrong", "the error screen");
    await panel.close();
  });

  test("a row that goes hands the focus to the row in its place, or to the list's last control", async () => {
    const kit = [rendition(), rendition({ id: "r-2", name: "Other.pdf" })];
    let panel = await openPanel(browser, { view: quietView({ resume_kit: kit }), replies: idle });
    // The first row is removed, then the one that took its place, the last.
    for (const [left, expected] of [[kit.slice(1), "button Remove"], [[], "button Add resume"]]) {
      await panel.page.locator(".resume-row").first().getByRole("button", { name: "Remove" }).focus();
      await panel.page.keyboard.press("Enter");
      await expectFocus(panel, "button Keep", "the confirmation");
      await panel.page.locator(".confirm-group").getByRole("button", { name: "Remove" }).focus();
      await panel.page.keyboard.press("Enter");
      await panel.push(quietView({ resume_kit: left }));
      await panel.page.locator(".resume-row").nth(left.length).waitFor({ state: "detached" });
      await expectFocus(panel, expected, `${kit.length - left.length} removed`);
    }
    assert.deepEqual((await panel.calls("remove_resume")).map((call) => call.args.id), ["r-1", "r-2"]);
    await panel.close();

    // A removed password: the next row's options.
    const sites = [portal(), portal({ host: "globex.wd5.myworkdayjobs.com" })];
    panel = await openPanel(browser, { view: quietView(), replies: { ...idle, portal_list: { ok: sites } } });
    await panel.page.getByRole("button", { name: /Job site passwords/ }).click();
    await panel.page.getByRole("button", { name: "Options for Acme Corp Jobs" }).focus();
    await panel.page.keyboard.press("Enter");
    await expectFocus(panel, "menuitem Show password", "the row's menu");
    await panel.page.keyboard.press("End");
    await panel.page.keyboard.press("Enter");
    await expectFocus(panel, "button Cancel", "the remove confirm");
    await panel.setReply("portal_list", { ok: sites.slice(1) });
    await panel.page.getByRole("button", { name: "Remove", exact: true }).focus();
    await panel.page.keyboard.press("Enter");
    await expectFocus(panel, "button Options for Globex", "a removed password");
    await panel.close();

    // A needs-you row skipped or answered fades out: the focus goes on to the next row at once, and to
    // the tab once no row is left. While their commands run, Skip and Yes keep it.
    const rows = [
      card({ pick_id: "n-1" }),
      card({ pick_id: "n-2", question_text: "Can you relocate?", answer_layout: "yes_no", question_id: "q" }),
    ];
    const needsYou = (list) => quietView({ active_tab: "needs_you", needs_you: { rows: list, count: list.length, offline: false, loading: false } });
    panel = await openPanel(browser, {
      view: needsYou(rows),
      replies: { ...idle, skip_pick: { hold: true }, answer_parked_question: { hold: true } },
    });
    await panel.page.locator('.needs-you-row[data-pick="n-1"]').getByRole("button", { name: "Skip" }).focus();
    await panel.page.keyboard.press("Enter");
    await panel.waitForCalls("skip_pick");
    await expectFocus(panel, "button Skip", "Skip keeps the focus while it runs");
    assert.equal(await focusedRow(panel, ".needs-you-row", "data-pick"), "n-1");
    await panel.release("skip_pick", { ok: null });
    await panel.page.locator('.needs-you-row[data-pick="n-1"].fading').waitFor();
    await expectFocus(panel, "button Skip", "a skipped row");
    assert.equal(await focusedRow(panel, ".needs-you-row", "data-pick"), "n-2");
    await panel.push(needsYou(rows.slice(1)));
    await panel.page.locator('.needs-you-row[data-pick="n-1"]').waitFor({ state: "detached" });
    assert.equal(await focusedRow(panel, ".needs-you-row", "data-pick"), "n-2");

    await panel.page.getByRole("button", { name: "Yes" }).focus();
    await panel.page.keyboard.press("Enter");
    await panel.waitForCalls("answer_parked_question");
    await expectFocus(panel, "button Yes", "Yes keeps the focus while it runs");
    await panel.release("answer_parked_question", { ok: null });
    await expectFocus(panel, "tab Needs you 1", "the last row answered");
    await panel.close();
  });

  test("a button busy with its command keeps the focus and takes no second press", async () => {
    const update = { version: "0.2.0", notes: null, downloading: false, ready: false, error_code: null, busy: false };
    const onboarding = [{ label: "Paired with your account", status: "ok", detail: "This computer is paired.", action_label: null, action_url: null }];
    const cases = [
      { what: "update Later", view: quietView({ update }), command: "snooze_update", button: (page) => page.locator(".update-card").getByRole("button", { name: "Later" }) },
      {
        what: "nudge Later",
        view: quietView({ google_signin_nudge: { title: "Sign in to Google", body: "Some sites want it." } }),
        command: "dismiss_google_signin_nudge",
        button: (page) => page.locator(".nudge-card").getByRole("button", { name: "Later" }),
      },
      {
        what: "onboarding Continue",
        view: quietView({ screen: "onboarding" }),
        replies: { get_onboarding_checklist: { ok: onboarding } },
        before: (page) => page.getByText("Paired with your account").waitFor(),
        command: "dismiss_onboarding",
        button: (page) => page.getByRole("button", { name: "Continue" }),
      },
      {
        what: "the crash screen's Send to Ombrel",
        view: quietView(),
        replies: { get_last_crash: { ok: { message: "engine died" } } },
        command: "send_last_crash_report",
        button: (page) => page.getByRole("button", { name: "Send to Ombrel" }),
      },
      {
        what: "a notice's Send to Ombrel",
        view: quietView({ notices_unread: 1 }),
        replies: { notices_list: { ok: [notice({ kind: "sidecar_crash", severity: "needs_you", title: "Something crashed" })] } },
        before: (page) => page.getByRole("button", { name: /^Notifications/ }).click(),
        command: "notices_send_report",
        button: (page) => page.locator(".popover").getByRole("button", { name: "Send to Ombrel" }),
      },
      {
        what: "Pair",
        view: pairingView(),
        replies: { lock_code: { ok: null } },
        before: async (page) => {
          await page.getByLabel("Pairing code digit 1 of 6").focus();
          await page.keyboard.type("123456");
        },
        command: "pair",
        button: (page) => page.getByRole("button", { name: "Pair", exact: true }),
        // The worker says it is trying.
        after: (panel) => panel.push(pairingView({ pairing: { submitting: true, error_code: null } })),
      },
    ];
    for (const { what, view, replies = {}, before, command, button, after: running } of cases) {
      const panel = await openPanel(browser, { view, replies: { ...idle, ...replies, [command]: { hold: true } } });
      await before?.(panel.page);
      // The element itself: a busy button's name changes (Continue reads Continuing).
      const target = await button(panel.page).elementHandle();
      await target.focus();
      assert.notEqual(await focusedName(panel.page), "body", `${what} takes the focus`);
      await panel.page.keyboard.press("Enter");
      await panel.waitForCalls(command).catch((error) => assert.fail(`${what}: ${error.message}`));
      await running?.(panel);
      await panel.page.locator('[aria-busy="true"]').first().waitFor();
      assert.equal(await target.evaluate((element) => element === document.activeElement), true, what);
      assert.equal(await target.getAttribute("aria-disabled"), "true", what);
      await panel.page.keyboard.press("Enter");
      assert.equal((await panel.calls(command)).length, 1, `${what}: pressed while busy`);
      await panel.close();
    }
  });

  test("Escape closes every sub-screen and confirmation; the password form goes back to what opened it", async () => {
    const panel = await openPanel(browser, {
      view: quietView(),
      replies: { ...idle, portal_list: { ok: [portal()] } },
    });
    const passwords = panel.page.getByRole("button", { name: /Job site passwords/ });
    await passwords.focus();
    await panel.page.keyboard.press("Enter");
    await expectFocus(panel, "heading Job site passwords", "the passwords screen");
    await panel.page.keyboard.press("Escape");
    await expectFocus(panel, "button Job site passwords Workday (private beta) 1 saved", "Escape on the passwords screen");

    await panel.page.keyboard.press("Enter");
    const add = panel.page.getByRole("button", { name: "Add", exact: true });
    for (const leave of ["Escape", "Cancel"]) {
      await add.focus();
      await panel.page.keyboard.press("Enter");
      await expectFocus(panel, "textbox Job site", `the form (${leave})`);
      if (leave === "Escape") await panel.page.keyboard.press("Escape");
      else {
        await panel.page.getByRole("button", { name: "Cancel" }).focus();
        await panel.page.keyboard.press("Enter");
      }
      await expectFocus(panel, "button Add", `${leave} in the form goes back to Add`);
    }

    // The eye keeps the focus as it turns from Show to Hide.
    await panel.page.keyboard.press("Enter");
    await expectFocus(panel, "textbox Job site", "the form again");
    await panel.page.getByRole("button", { name: "Show password" }).focus();
    await panel.page.keyboard.press("Enter");
    await expectFocus(panel, "button Hide password", "the eye after Show password");
    await panel.page.keyboard.press("Escape");
    await expectFocus(panel, "button Add", "Escape in the form");

    // The remove confirmation closes alone.
    await panel.page.getByRole("button", { name: "Options for Acme Corp Jobs" }).focus();
    await panel.page.keyboard.press("Enter");
    await expectFocus(panel, "menuitem Show password", "the row's menu");
    await panel.page.keyboard.press("End");
    await expectFocus(panel, "menuitem Remove", "End in the row's menu");
    await panel.page.keyboard.press("Enter");
    await expectFocus(panel, "button Cancel", "the remove confirm");
    await panel.page.keyboard.press("Escape");
    await expectFocus(panel, "button Options for Acme Corp Jobs", "Escape in the remove confirm");
    assert.equal(await panel.page.getByRole("heading", { name: "Job site passwords" }).count(), 1, "the screen stays");
    await panel.page.keyboard.press("Escape");
    await expectFocus(panel, "button Job site passwords Workday (private beta) 1 saved", "then Escape on the screen");

    await panel.page.getByRole("button", { name: "Unpair this computer" }).focus();
    await panel.page.keyboard.press("Enter");
    await expectFocus(panel, "heading Unpair this computer?", "the unpair sheet");
    await panel.page.keyboard.press("Escape");
    await expectFocus(panel, "button Unpair this computer", "Escape on the unpair sheet");
    await panel.close();
  });

  test("Escape on the crash and the error screen does what Not now and Close do", async () => {
    const panel = await openPanel(browser, {
      view: quietView(),
      replies: { ...idle, get_last_crash: { ok: { message: "engine died" } }, open_external: { err: "refused" } },
    });
    await panel.waitForScreen("crash");
    await panel.page.keyboard.press("Escape");
    await panel.waitForScreen("panel");
    await panel.waitForCalls("dismiss_last_crash");
    await expectFocus(panel, "heading Worker is on", "Escape on the crash screen");
    await panel.page.getByRole("button", { name: "Open app.ombrel.com" }).click();
    await panel.waitForScreen("error");
    await panel.page.keyboard.press("Escape");
    await panel.waitForScreen("panel");
    await expectFocus(panel, "heading Worker is on", "Escape on the error screen");
    await panel.close();
  });

  test("messages that come later show in a live region drawn before them: alerts for failures, status for the rest", async () => {
    const update = { version: "0.2.0", notes: null, downloading: false, ready: false, error_code: null, busy: false };
    const setup = (fields) =>
      quietView({ screen: "setup", setup: { headline: "Setting up Ombrel", body: "Downloading", percent: 10, error_code: null, busy: false, ...fields } });
    const handedOff = card({ pick_id: "ho", handed_off: true, show_it: true, reason_text: "Ready in the window on this computer" });
    const needsYou = (rows, offline = false) =>
      quietView({ active_tab: "needs_you", needs_you: { rows, count: rows.length, offline, loading: false } });
    const cases = [
      {
        text: "No room on this disk.",
        role: "alert",
        view: setup({}),
        then: (panel) => panel.push(setup({ headline: "Could not download the browser", body: "No room on this disk.", error_code: "E_SETUP_DISK_FULL" })),
      },
      {
        text: "That didn't work. It'll try again later, or click Restart now to try again.",
        role: "alert",
        view: quietView({ update }),
        then: (panel) => panel.push(quietView({ update: { ...update, error_code: "E_UPDATE_INSTALL_FAILED" } })),
      },
      {
        text: "The resume could not be added.",
        role: "alert",
        view: quietView(),
        then: (panel) => panel.push(quietView({ resume_kit_error: "The resume could not be added." })),
      },
      {
        text: "That window is closed.",
        role: "status",
        view: needsYou([handedOff]),
        replies: { focus_handoff: { ok: false } },
        then: (panel) => panel.page.getByRole("button", { name: "Show it" }).click(),
      },
      {
        text: "No connection right now.",
        role: "status",
        view: needsYou([card({ pick_id: "n-1" })]),
        then: (panel) => panel.push(needsYou([card({ pick_id: "n-1" })], true)),
      },
    ];
    for (const { text, role, view, replies = {}, then } of cases) {
      const panel = await openPanel(browser, { view, replies: { ...idle, ...replies } });
      await panel.page.locator(".screen").waitFor();
      await panel.page.evaluate(() => {
        window.__regions = [...document.querySelectorAll("[role=alert], [role=status], [aria-live]")];
      });
      await then(panel);
      await panel.waitForText(text);
      const found = await panel.page.evaluate((message) => {
        const shown = [...document.querySelectorAll("p, span")].find((element) => element.textContent.trim() === message);
        const region = window.__regions.find((each) => each.isConnected && each.contains(shown));
        return region ? region.getAttribute("role") ?? `aria-live=${region.getAttribute("aria-live")}` : "none";
      }, text);
      assert.equal(found, role, text);
      await panel.close();
    }
  });

  test("form and answer errors are read out as they show", async () => {
    const rows = [card({ pick_id: "n-1", question_text: "Can you relocate?", answer_layout: "yes_no", question_id: "q" })];
    const panel = await openPanel(browser, {
      view: quietView({ active_tab: "needs_you", needs_you: { rows, count: 1, offline: false, loading: false } }),
      replies: {
        ...idle,
        answer_parked_question: { err: "E_BAD_REQUEST" },
        portal_save: [{ ok: { code: "not_workday" } }, { err: "E_INTERNAL" }],
      },
    });
    await panel.page.getByRole("button", { name: "Yes" }).focus();
    await panel.page.keyboard.press("Enter");
    assert.equal(await panel.text(panel.alerts()), "That answer didn't fit. Try one of the choices.");
    await expectFocus(panel, "button Yes", "a refused answer leaves the focus on its button");

    await panel.page.getByRole("button", { name: /Job site passwords/ }).click();
    await panel.page.getByRole("button", { name: "Add a password" }).click();
    await panel.page.getByPlaceholder("Paste the job link").fill("https://example.com/jobs");
    await panel.page.getByPlaceholder("The one you made the account with").fill("jordan@example.com");
    await panel.page.getByPlaceholder("Password").fill("s3cret");
    await panel.page.keyboard.press("Enter");
    assert.equal(await panel.text(panel.alerts()), "That link isn’t a Workday job site.");
    await panel.page.getByPlaceholder("Paste the job link").fill("acme.wd1.myworkdayjobs.com");
    await panel.page.keyboard.press("Enter");
    assert.equal(await panel.text(panel.alerts()), "Couldn't save to your keyring. Try again.");
    await panel.close();
  });
});
