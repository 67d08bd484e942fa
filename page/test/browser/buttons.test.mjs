// Every kind of button the page draws, where it stands on the page, in every state it can be in and in both
// themes: its text reads at 4.5:1 or more against what is behind it, its icons and its busy ring at 3:1,
// the edge of a kind drawn as a box (its border or its fill, whichever shows more) at 3:1 against what is
// around it, and its focus ring at 3:1 against what is around it.
//
// Hover and press are forced through the debugging protocol, the focus comes from the keyboard, and the
// held, disabled and busy states are set on the real button as the page sets them (aria-disabled for a
// button held while another command runs, the disabled attribute, aria-busy while its own command runs).

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { settle } from "./axe.mjs";
import { installColours } from "./colours.mjs";
import { card, fullView, notice, pairingView, portal, quietView, rendition, idleReplies as idle } from "./fixtures.mjs";
import { launch, openPanel } from "./harness.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// `edge`: drawn as a box, whose edge must show; a kind drawn as its text or icon alone has none to see.
// `held`: can be held, disabled or busy.
const KINDS = {
  button: { edge: true, held: true },
  "primary button": { edge: true, held: true },
  "danger button": { edge: true, held: true },
  "quiet button": { edge: false, held: true },
  "plain button": { edge: false, held: false },
  pill: { edge: true, held: true },
  "pressed pill": { edge: true, held: false },
  "icon button": { edge: false, held: true },
  "link button": { edge: false, held: false },
  tab: { edge: false, held: false },
  "selected tab": { edge: false, held: false },
  "link row": { edge: false, held: false },
  "menu item": { edge: false, held: false },
  "card button": { edge: true, held: false },
};

// The attributes each state sets, and the pseudo-classes it forces.
const STATES = {
  rest: {},
  hover: { force: ["hover"] },
  pressed: { force: ["hover", "active"] },
  focus: { focus: true },
  held: { attributes: { "aria-disabled": "true" } },
  disabled: { attributes: { disabled: "" } },
  busy: { attributes: { "aria-disabled": "true", "aria-busy": "true" } },
};

const update = { version: "0.2.0", notes: "Faster fills.", downloading: false, ready: false, error_code: null, busy: false };
const role = (name, options) => (page) => page.getByRole("button", { name, exact: true, ...options });
const within = (selector, name) => (page) => page.locator(selector).getByRole("button", { name, exact: true });

// Where each kind stands: a screen reached as a person reaches it, and its buttons by kind.
const PLACES = [
  {
    name: "pairing with an update",
    open: { view: pairingView({ update }), replies: { lock_code: { ok: null } } },
    reach: async ({ page }) => {
      await page.getByLabel("Pairing code digit 1 of 6").focus();
      await page.keyboard.type("123456");
    },
    buttons: [
      ["primary button", role("Pair")],
      ["plain button", role("Sign in with email instead")],
      ["primary button", role("Restart now")],
      ["button", role("Later")],
    ],
  },
  {
    name: "crash report",
    open: { view: quietView(), replies: { ...idle, get_last_crash: { ok: { message: "engine died" } } } },
    reach: ({ page }) => page.locator('[data-screen="crash"]').waitFor(),
    buttons: [
      ["primary button", role("Send to Ombrel")],
      ["button", role("Copy details")],
      ["quiet button", role("Not now")],
    ],
  },
  {
    name: "main panel",
    open: {
      view: fullView({ current: null, google_signin_nudge: { title: "Sign in to Google", body: "Some sites want it." } }),
      replies: idle,
    },
    reach: ({ page }) => page.locator(".resume-row").first().waitFor(),
    buttons: [
      ["icon button", role("Notifications, 3 unread")],
      ["pill", role("Pause")],
      ["selected tab", (page) => page.getByRole("tab", { name: "Queue" })],
      ["tab", (page) => page.getByRole("tab", { name: "Needs you 2" })],
      ["link row", role("Unpair this computer")],
      ["primary button", role("Open the sign-in window")],
      ["button", within(".nudge-card", "Later")],
      ["button", within(".resume-kit .block-head", "Add resume")],
      ["quiet button", (page) => page.locator(".resume-row").first().getByRole("button", { name: "Remove" })],
    ],
  },
  {
    name: "compact panel, paused",
    open: { view: fullView({ paused: true, run_state: "paused" }), replies: idle },
    reach: ({ page }) => page.locator(".current-card").waitFor(),
    buttons: [
      ["pressed pill", role("Resume")],
      ["card button", (page) => page.locator(".current-card")],
    ],
  },
  {
    name: "status cards",
    open: { view: quietView({ update, resume_needed: true }), replies: idle },
    reach: ({ page }) => page.locator(".resume-card").waitFor(),
    buttons: [
      ["button", within(".resume-card", "Add resume")],
      ["pill", role("Open app.ombrel.com")],
    ],
  },
  {
    name: "offline",
    open: { view: quietView({ connection: "offline", headline: "Offline" }), replies: idle },
    reach: ({ page }) => page.locator(".offline-card").waitFor(),
    buttons: [["pill", role("Retry now")]],
  },
  {
    name: "needs you",
    open: {
      view: quietView({
        active_tab: "needs_you",
        needs_you: {
          rows: [
            card({ pick_id: "yn", answer_layout: "yes_no", question_text: "Can you relocate?", question_id: "q1" }),
            card({ pick_id: "ch", answer_layout: "chips", options: [{ value: "r", label: "Remote" }], question_text: "Where?", question_id: "q2" }),
            card({ pick_id: "tx", answer_layout: "text", question_text: "Years?" }),
          ],
          count: 3,
          offline: false,
          loading: false,
        },
      }),
      replies: idle,
    },
    reach: async ({ page }) => {
      await page.locator('.needs-you-row[data-pick="tx"]').getByRole("textbox").fill("4");
    },
    buttons: [
      ["button", within('.needs-you-row[data-pick="yn"]', "Yes")],
      ["pill", role("Remote")],
      ["primary button", within('.needs-you-row[data-pick="tx"]', "Save")],
      ["button", within('.needs-you-row[data-pick="tx"]', "I'll do it myself")],
      ["quiet button", within('.needs-you-row[data-pick="tx"]', "Skip")],
    ],
  },
  {
    name: "résumé remove confirmation",
    open: { view: quietView({ resume_kit: [rendition()] }), replies: idle },
    reach: async ({ page }) => {
      await page.locator(".resume-row").getByRole("button", { name: "Remove" }).click();
      await page.locator(".confirm-group").waitFor();
    },
    buttons: [
      ["danger button", within(".confirm-group", "Remove")],
      ["button", role("Keep")],
    ],
  },
  {
    name: "unpair sheet",
    open: { view: quietView(), replies: idle },
    reach: ({ page }) => page.getByRole("button", { name: "Unpair this computer" }).click(),
    buttons: [
      ["icon button", role("Back")],
      ["danger button", role("Unpair")],
      ["button", role("Cancel")],
    ],
  },
  {
    name: "passwords",
    open: {
      view: quietView(),
      replies: {
        ...idle,
        portal_list: { ok: [portal(), portal({ host: "globex.wd5.myworkdayjobs.com", status: "failed", reason: "wrong_password" })] },
        portal_reveal: { ok: { password: "hunter2" } },
      },
      clock: true,
    },
    reach: async (panel) => {
      const page = panel.page;
      await page.getByRole("button", { name: /Job site passwords/ }).click();
      await page.getByRole("button", { name: "Options for Globex" }).waitFor();
      // Still until measured: a shown password hides itself after half a minute.
      await panel.pauseClock();
      await page.getByRole("button", { name: "Options for Acme Corp Jobs" }).click();
      await page.getByRole("menuitem", { name: "Show password" }).click();
      await page.getByRole("button", { name: "Hide password" }).waitFor();
    },
    buttons: [
      ["button", role("Add")],
      ["icon button", role("Options for Globex")],
      ["icon button", role("Hide password")],
      ["button", role("Copy")],
      ["button", role("Update password")],
      ["button", role("Try again")],
    ],
  },
  {
    name: "password remove confirmation",
    open: { view: quietView(), replies: { ...idle, portal_list: { ok: [portal()] } } },
    reach: async ({ page }) => {
      await page.getByRole("button", { name: /Job site passwords/ }).click();
      await page.getByRole("button", { name: "Options for Acme Corp Jobs" }).click();
      await page.getByRole("menuitem", { name: "Remove" }).click();
    },
    buttons: [
      ["danger button", role("Remove")],
      ["button", role("Cancel")],
    ],
  },
  {
    name: "no passwords, and the password form",
    open: { view: quietView(), replies: idle },
    reach: ({ page }) => page.getByRole("button", { name: /Job site passwords/ }).click(),
    buttons: [["pill", role("Add a password")]],
    then: {
      reach: async ({ page }) => {
        await page.getByRole("button", { name: "Add a password" }).click();
        await page.getByPlaceholder("Paste the job link").fill("acme.wd1.myworkdayjobs.com");
        await page.getByPlaceholder("The one you made the account with").fill("jordan@example.com");
        await page.getByPlaceholder("Password").fill("s3cret");
      },
      buttons: [
        ["icon button", role("Show password")],
        ["primary button", role("Save")],
        ["button", role("Cancel")],
      ],
    },
  },
  {
    name: "notices",
    open: {
      view: quietView({ notices_unread: 2 }),
      replies: {
        ...idle,
        notices_list: {
          ok: [
            notice({ id: "00000000-0000-4000-8000-00000000000b", kind: "sidecar_crash", severity: "needs_you", title: "The browser engine crashed" }),
            notice({ id: "00000000-0000-4000-8000-00000000000c", kind: "lockbox_failed", title: "A password did not arrive", portal_host: "globex.wd5.myworkdayjobs.com" }),
          ],
        },
      },
    },
    reach: async ({ page }) => {
      await page.getByRole("button", { name: /^Notifications/ }).click();
      await page.getByRole("button", { name: "Notification options" }).first().click();
    },
    buttons: [
      ["link button", role("Mark all as read")],
      ["button", role("Send to Ombrel")],
      ["button", role("Add password")],
      ["icon button", (page) => page.getByRole("button", { name: "Notification options" }).nth(1)],
      ["menu item", (page) => page.getByRole("menuitem", { name: "Delete" })],
    ],
  },
  {
    name: "onboarding and set-up",
    open: {
      view: quietView({ screen: "onboarding" }),
      replies: {
        get_onboarding_checklist: {
          ok: [{ label: "Google Chrome is installed", status: "warn", detail: "Works best with it.", action_label: "Get Chrome", action_url: "https://www.google.com/chrome/" }],
        },
      },
    },
    reach: ({ page }) => page.getByRole("button", { name: "Get Chrome" }).waitFor(),
    buttons: [
      ["link button", role("Get Chrome")],
      ["primary button", role("Continue")],
    ],
  },
];

// In the page: the contrast faults of `button` as it is drawn now. `edge`: its kind is drawn as a box;
// `focus`: it should have the focus and show it.
function buttonFaults(button, { edge, focus }) {
  const { parse, seen, seenOutside, around, ratio, fault } = window.__colours;
  const faults = [];
  const add = (line) => line && faults.push(line);
  const shown = (element) => element.checkVisibility({ visibilityProperty: true });
  // Text, as drawn by each element holding some.
  const holders = [button, ...button.querySelectorAll("*")].filter(
    (element) => shown(element) && [...element.childNodes].some((node) => node.nodeType === Node.TEXT_NODE && node.textContent.trim()),
  );
  for (const element of holders) {
    add(fault(`text "${element.textContent.trim()}"`, seen(element, parse(getComputedStyle(element).color)), seen(element), 4.5));
  }
  for (const icon of button.querySelectorAll("svg")) {
    if (shown(icon)) add(fault("icon", seen(icon, parse(getComputedStyle(icon).color)), seen(icon.parentElement), 3));
  }
  for (const ring of button.querySelectorAll(".spinner")) {
    add(fault("busy ring", seen(ring, parse(getComputedStyle(ring).borderTopColor)), seen(ring.parentElement), 3));
  }
  const style = getComputedStyle(button);
  const outside = around(button);
  if (edge) {
    const fill = seen(button);
    const border = parseFloat(style.borderTopWidth) > 0 ? seen(button, parse(style.borderTopColor)) : fill;
    add(fault("edge", ratio(border, outside) >= ratio(fill, outside) ? border : fill, outside, 3));
  }
  if (focus) {
    if (document.activeElement !== button || !button.matches(":focus-visible")) faults.push("no keyboard focus");
    else if (style.outlineStyle === "none" || parseFloat(style.outlineWidth) === 0) faults.push("no focus ring");
    else add(fault("focus ring", seenOutside(button, parse(style.outlineColor)), outside, 3));
  }
  return faults;
}

// Measures every button of `buttons` ([kind, locator] pairs) in each state its kind can be in, in the theme
// the page shows now; one line per fault.
async function measure(panel, cdp, place, buttons) {
  const page = panel.page;
  const handles = [];
  for (const [kind, find] of buttons) {
    const locator = find(page);
    await locator.waitFor();
    const name = (await locator.getAttribute("aria-label")) ?? (await locator.innerText()).replace(/\s+/g, " ").trim();
    handles.push({ kind, name, handle: await locator.elementHandle() });
  }
  // Marked so the debugging protocol can find them.
  for (const [index, { handle }] of handles.entries()) await handle.evaluate((element, n) => element.setAttribute("data-probe", n), index);
  const { root } = await cdp.send("DOM.getDocument", { depth: 0 });
  const nodeOf = async (index) =>
    (await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector: `[data-probe="${index}"]` })).nodeId;
  const scheme = await page.evaluate(() => (matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light"));
  const faults = [];
  for (const [state, { force = [], focus = false, attributes = {} }] of Object.entries(STATES)) {
    for (const [index, { kind, name, handle }] of handles.entries()) {
      const { edge, held } = KINDS[kind];
      if (Object.keys(attributes).length && !held) continue;
      const nodeId = await nodeOf(index);
      const before = await handle.evaluate((element, set) => {
        const kept = Object.fromEntries(Object.keys(set).map((key) => [key, element.getAttribute(key)]));
        for (const [key, value] of Object.entries(set)) element.setAttribute(key, value);
        return kept;
      }, attributes);
      if (force.length) await cdp.send("CSS.forcePseudoState", { nodeId, forcedPseudoClasses: force });
      if (focus) {
        // A key first, so the focus that follows is a keyboard focus.
        await page.keyboard.press("Shift");
        await handle.evaluate((element) => element.focus());
      }
      await settle(page);
      const found = await handle.evaluate(buttonFaults, { edge, focus });
      faults.push(...found.map((line) => `${place} · ${kind} "${name}" · ${state} · ${scheme}: ${line}`));
      if (force.length) await cdp.send("CSS.forcePseudoState", { nodeId, forcedPseudoClasses: [] });
      if (focus) await handle.evaluate((element) => element.blur());
      await handle.evaluate((element, kept) => {
        for (const [key, value] of Object.entries(kept)) {
          if (value === null) element.removeAttribute(key);
          else element.setAttribute(key, value);
        }
      }, before);
    }
  }
  for (const { handle } of handles) await handle.evaluate((element) => element.removeAttribute("data-probe"));
  return faults;
}

// Each place in a tab of its own, a few at once: the measures wait on the page's frames more than they
// work. Both themes are measured in the one tab.
describe("every button in every state", { concurrency: 6 }, () => {
  for (const place of PLACES) {
    test(place.name, async () => {
      const panel = await openPanel(browser, place.open);
      const cdp = await panel.context.newCDPSession(panel.page);
      await cdp.send("DOM.enable");
      await cdp.send("CSS.enable");
      await installColours(panel.page);
      const faults = [];
      for (const step of [place, place.then].filter(Boolean)) {
        await step.reach(panel);
        for (const scheme of ["dark", "light"]) {
          await panel.page.emulateMedia({ colorScheme: scheme });
          faults.push(...(await measure(panel, cdp, place.name, step.buttons)));
        }
      }
      assert.deepEqual(faults, []);
      panel.assertClean();
      // The tab is kept for the next test: its inspector goes with this one.
      await cdp.detach();
      await panel.close();
    });
  }
});
