// Every message that comes after the person or the worker did something is read out: it shows in a live
// region that was drawn, empty, before it came (a region that comes with its message is not read out
// everywhere), an alert for a failure and a status for the rest.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { card, notice, pairingView, portal, quietView, idleReplies as idle } from "./fixtures.mjs";
import { launch, openPanel } from "./harness.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const crash = { ...idle, get_last_crash: { ok: { message: "engine died" } } };
const setup = (fields) =>
  quietView({
    screen: "setup",
    setup: { headline: "Could not download the browser", body: "No room.", percent: null, error_code: "E_SETUP_DISK_FULL", busy: false, ...fields },
  });
const needsYou = (rows) => quietView({ active_tab: "needs_you", needs_you: { rows, count: rows.length, offline: false, loading: false } });
const saved = notice({ id: "00000000-0000-4000-8000-0000000000aa", kind: "lockbox_saved", title: "Password for Globex saved", detail: "From your phone." });

async function openPasswords(page) {
  await page.getByRole("button", { name: /Job site passwords/ }).click();
  await page.getByRole("heading", { name: "Job site passwords" }).waitFor();
}

async function chooseFromMenu(page, options, item) {
  await page.getByRole("button", { name: options }).click();
  await page.getByRole("menuitem", { name: item }).click();
}

async function fillPasswordForm(page) {
  await openPasswords(page);
  await page.getByRole("button", { name: "Add a password" }).click();
  await page.getByPlaceholder("Paste the job link").fill("acme.wd1.myworkdayjobs.com");
  await page.getByPlaceholder("The one you made the account with").fill("jordan@example.com");
  await page.getByPlaceholder("Password").fill("s3cret");
}

// text, its role, the page, how the person gets to where the message will show (`ready`), and what
// brings it (`then`).
const MESSAGES = [
  {
    text: "Too many tries. Wait fifteen minutes and try again.",
    role: "alert",
    open: { view: pairingView(), replies: { lock_code: { ok: null } } },
    then: (panel) => panel.push(pairingView({ pairing: { submitting: false, error_code: "E_RATE_LIMIT" } })),
  },
  {
    text: "Pairing",
    role: "status",
    open: { view: pairingView(), replies: { lock_code: { ok: null } } },
    then: (panel) => panel.push(pairingView({ pairing: { submitting: true, error_code: null } })),
  },
  {
    text: "Trying again",
    role: "status",
    open: { view: setup({}) },
    then: (panel) => panel.push(setup({ busy: true })),
  },
  {
    text: "Continuing",
    role: "status",
    open: {
      view: quietView({ screen: "onboarding" }),
      replies: { get_onboarding_checklist: { ok: [] }, dismiss_onboarding: { hold: true } },
    },
    ready: (page) => page.getByRole("button", { name: "Continue" }).waitFor(),
    then: (panel) => panel.page.getByRole("button", { name: "Continue" }).click(),
  },
  {
    text: "That answer didn't fit. Try one of the choices.",
    role: "alert",
    open: {
      view: needsYou([card({ question_text: "Can you relocate?", answer_layout: "yes_no", question_id: "q" })]),
      replies: { ...idle, answer_parked_question: { err: "E_BAD_REQUEST" } },
    },
    then: (panel) => panel.page.getByRole("button", { name: "Yes" }).click(),
  },
  {
    text: "No connection to Ombrel. Trying again every 20 seconds.",
    role: "status",
    open: { view: quietView(), replies: idle },
    then: (panel) => panel.push(quietView({ connection: "offline", headline: "Offline" })),
  },
  {
    text: "Sending…",
    role: "status",
    open: {
      view: quietView({ notices_unread: 1 }),
      replies: { ...idle, notices_list: { ok: [notice({ kind: "sidecar_crash", severity: "needs_you", title: "The browser engine crashed" })] }, notices_send_report: { hold: true } },
    },
    ready: async (page) => {
      await page.getByRole("button", { name: /^Notifications/ }).click();
      await page.getByRole("button", { name: "Send to Ombrel" }).waitFor();
    },
    then: (panel) => panel.page.getByRole("button", { name: "Send to Ombrel" }).click(),
  },
  {
    text: "Sending",
    role: "status",
    open: { view: quietView(), replies: { ...crash, send_last_crash_report: { hold: true } } },
    ready: (page) => page.getByRole("button", { name: "Send to Ombrel" }).waitFor(),
    then: (panel) => panel.page.getByRole("button", { name: "Send to Ombrel" }).click(),
  },
  {
    text: "Sent. Thanks for letting us know.",
    role: "status",
    open: { view: quietView(), replies: { ...crash, send_last_crash_report: { ok: null } } },
    ready: (page) => page.getByRole("button", { name: "Send to Ombrel" }).waitFor(),
    then: (panel) => panel.page.getByRole("button", { name: "Send to Ombrel" }).click(),
  },
  {
    text: "Could not send it just now. You can try again.",
    role: "alert",
    open: { view: quietView(), replies: { ...crash, send_last_crash_report: { err: "E_NETWORK" } } },
    ready: (page) => page.getByRole("button", { name: "Send to Ombrel" }).waitFor(),
    then: (panel) => panel.page.getByRole("button", { name: "Send to Ombrel" }).click(),
  },
  {
    text: "Copied",
    role: "status",
    open: { view: quietView(), replies: crash },
    ready: (page) => page.getByRole("button", { name: "Copy details" }).waitFor(),
    then: (panel) => panel.page.getByRole("button", { name: "Copy details" }).click(),
  },
  {
    text: "Couldn't ask for your unlock. Try again.",
    role: "alert",
    open: { view: quietView(), replies: { ...idle, portal_list: { ok: [portal()] }, portal_reveal: { ok: { code: "unavailable" } } } },
    ready: openPasswords,
    then: (panel) => chooseFromMenu(panel.page, "Options for Acme Corp Jobs", "Show password"),
  },
  {
    text: "Copied",
    role: "status",
    open: { view: quietView(), replies: { ...idle, portal_list: { ok: [portal()] }, portal_reveal: { ok: { password: "hunter2" } } } },
    ready: async (page) => {
      await openPasswords(page);
      await chooseFromMenu(page, "Options for Acme Corp Jobs", "Show password");
      await page.getByRole("button", { name: "Copy" }).waitFor();
    },
    then: (panel) => panel.page.getByRole("button", { name: "Copy" }).click(),
  },
  {
    text: "Removing",
    role: "status",
    open: { view: quietView(), replies: { ...idle, portal_list: { ok: [portal()] }, portal_remove: { hold: true } } },
    ready: async (page) => {
      await openPasswords(page);
      await chooseFromMenu(page, "Options for Acme Corp Jobs", "Remove");
      await page.getByRole("button", { name: "Remove", exact: true }).waitFor();
    },
    then: (panel) => panel.page.getByRole("button", { name: "Remove", exact: true }).click(),
  },
  {
    text: "Password for Globex saved",
    role: "status",
    open: { view: quietView({ notices_unread: 1 }), replies: { ...idle, notices_list: [{ ok: [] }, { ok: [saved] }] } },
    ready: async (page) => {
      await openPasswords(page);
      await page.waitForFunction(() => window.__mock.calls.some((call) => call.command === "notices_list"));
    },
    then: (panel) => panel.push(quietView({ notices_unread: 2 })),
  },
  {
    text: "That link isn’t a Workday job site.",
    role: "alert",
    open: { view: quietView(), replies: { ...idle, portal_save: { ok: { code: "not_workday" } } } },
    ready: fillPasswordForm,
    then: (panel) => panel.page.getByRole("button", { name: "Save" }).click(),
  },
  {
    text: "Couldn't save to your keyring. Try again.",
    role: "alert",
    open: { view: quietView(), replies: { ...idle, portal_save: { ok: { code: "store_failed" } } } },
    ready: fillPasswordForm,
    then: (panel) => panel.page.getByRole("button", { name: "Save" }).click(),
  },
  {
    text: "Saving",
    role: "status",
    open: { view: quietView(), replies: { ...idle, portal_save: { hold: true } } },
    ready: fillPasswordForm,
    then: (panel) => panel.page.getByRole("button", { name: "Save" }).click(),
  },
  {
    text: "Unpairing",
    role: "status",
    open: { view: quietView(), replies: { ...idle, unpair_this_computer: { hold: true } } },
    ready: (page) => page.getByRole("button", { name: "Unpair this computer" }).click(),
    then: (panel) => panel.page.getByRole("button", { name: "Unpair", exact: true }).click(),
  },
];

// In the page: notes every live region drawn now, with what it says, and from then on the role of the first
// of them to say `message` that did not say it then ("aria-live=…" for a region with no role). A message
// can go again soon ("Copied" does after two seconds), so it is caught as it comes.
function noteRegions(message) {
  const regions = [...document.querySelectorAll("[role=alert], [role=status], [aria-live]")].map((region) => ({
    region,
    before: region.textContent,
  }));
  const says = (element) => [element, ...element.querySelectorAll("*")].some((each) => each.textContent.trim() === message);
  window.__saidBy = null;
  const look = () => {
    const found = regions.find(({ region, before }) => region.isConnected && !before.includes(message) && says(region));
    if (found) window.__saidBy ??= found.region.getAttribute("role") ?? `aria-live=${found.region.getAttribute("aria-live")}`;
  };
  new MutationObserver(look).observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
}

describe("late messages", { concurrency: 3 }, () => {
  for (const { text, role, open, ready, then } of MESSAGES) {
    test(`${text} (${role})`, async () => {
      const panel = await openPanel(browser, open);
      await panel.page.locator(".screen").waitFor();
      await ready?.(panel.page);
      await panel.page.evaluate(noteRegions, text);
      await then(panel);
      const said = await panel.page.waitForFunction(() => window.__saidBy).then(
        (region) => region.jsonValue(),
        () => "none",
      );
      assert.equal(said, role);
      await panel.close();
    });
  }
});
