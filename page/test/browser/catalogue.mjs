// Every screen and state of the page a person can meet, each reached the way a person reaches it, for the
// checks that walk them all.

import { card, fullView, notice, pairingView, portal, quietView, rendition } from "./fixtures.mjs";

const update = { version: "0.2.0", notes: "Faster fills.", downloading: false, ready: false, error_code: null, busy: false };
const nudge = {
  title: "Sign into Google once",
  body: "Sign into Google once in Ombrel's window. Job sites then treat you like a regular person.",
};
const settingsNote = "Can't reach your account's settings. Trying again.";
const withCode = { lock_code: { ok: { code: "7KQ2-M9XD-4RTP" } } };
const idle = { ...withCode, portal_list: { ok: [] }, notices_list: { ok: [] } };

const setupView = (setup) =>
  quietView({
    screen: "setup",
    setup: { headline: "Setting up Ombrel", body: "Downloading the browser Ombrel uses to apply · 40%", percent: 40, error_code: null, busy: true, ...setup },
  });
const failedSetup = {
  headline: "Could not download the browser",
  body: "There is not enough room on this disk. Free up about 400 MB, then try again.",
  error_code: "E_SETUP_DISK_FULL",
  busy: false,
};

const checklist = [
  { label: "Ombrel Worker is installed", status: "ok", detail: "Installed for you.", action_label: null, action_url: null },
  { label: "Paired with your account", status: "ok", detail: "This computer is paired.", action_label: null, action_url: null },
  { label: "Keyring access granted", status: "warn", detail: "Not confirmed yet.", action_label: null, action_url: null },
  {
    label: "Google Chrome is installed",
    status: "warn",
    detail: "Ombrel works best with Google Chrome.",
    action_label: "Get Chrome",
    action_url: "https://www.google.com/chrome/",
  },
  { label: "Application engine is installed", status: "fail", detail: "Missing from this build — reinstall Ombrel Worker.", action_label: null, action_url: null },
];

const options = (...labels) => labels.map((label, index) => ({ value: `v${index}`, label }));
const needsYouRows = [
  card({ pick_id: "yn", answer_layout: "yes_no", question_text: "Can you relocate?", kind_chip: "Yes or no", question_id: "q1" }),
  card({ pick_id: "ch", answer_layout: "chips", options: options("Remote", "Hybrid"), question_text: "Where?", question_id: "q2" }),
  card({ pick_id: "se", answer_layout: "select", options: options("One", "Two"), question_text: "Pick one size", question_id: "q3" }),
  card({ pick_id: "mu", answer_layout: "multi", options: options("A", "B"), question_text: "Which ones?", question_id: "q4" }),
  card({ pick_id: "tx", answer_layout: "text", kind: "number", question_text: "Years?" }),
  card({ pick_id: "da", answer_layout: "date", question_text: "Start date?", question_id: "q6" }),
  card({ pick_id: "pw", account_wall: true, portal_host: "globex.wd5.myworkdayjobs.com", reason_text: "They need a password for their job site." }),
  card({ pick_id: "re", needs_resume: true, reason_text: "They want a resume." }),
  card({ pick_id: "ho", handed_off: true, show_it: true, reason_text: "Ready in the window on this computer", original_reason_text: "They ask something only you can answer." }),
];
const needsYouView = (extra = {}) =>
  quietView({ active_tab: "needs_you", needs_you: { rows: needsYouRows, count: needsYouRows.length, offline: false, loading: false, ...extra } });

const notices = [
  notice({ id: "00000000-0000-4000-8000-00000000000a", kind: "pairing_lost", severity: "needs_you", title: "This computer was unpaired", detail: null }),
  notice({ id: "00000000-0000-4000-8000-00000000000b", kind: "sidecar_crash", severity: "needs_you", title: "The browser engine crashed", read: true }),
  notice({ id: "00000000-0000-4000-8000-00000000000c", kind: "lockbox_failed", title: "A password did not arrive", portal_host: "globex.wd5.myworkdayjobs.com" }),
  notice({ id: "00000000-0000-4000-8000-00000000000d", kind: "receipt_failed", title: "A receipt could not be filed", read: true, resolved: true }),
];

const longHost = "northwind-traders-global-careers_experienced-professionals.wd103.myworkdayjobs.com";
const portals = [
  portal({ status: "ok" }),
  portal({ host: "globex.wd5.myworkdayjobs.com", status: "failed", reason: "wrong_password" }),
  portal({ host: "hooli.wd3.myworkdayjobs.com", status: "failed", reason: "captcha" }),
  portal({ host: "initech.wd1.myworkdayjobs.com", status: "never", source: "phone" }),
  portal({ host: "umbrella.wd1.myworkdayjobs.com", status: "signing_in" }),
  portal({ host: longHost, username: "jordan.lee.applications+workday-northwind@example-mail.com", status: "never" }),
];

async function openPasswords(panel) {
  await panel.page.getByRole("button", { name: /Job site passwords/ }).click();
  await panel.page.getByRole("heading", { name: "Job site passwords" }).waitFor();
}

async function openNotices(panel) {
  await panel.page.getByRole("button", { name: /Notifications/ }).click();
  await panel.page.locator(".popover").waitFor();
}

async function chooseFromMenu(panel, options, item) {
  await panel.page.getByRole("button", { name: options }).click();
  await panel.page.getByRole("menuitem", { name: item }).click();
}

// name, how the page opens, and what the person does to get there (ending when the state shows).
export const STATES = [
  { name: "setup downloading", open: { view: setupView({}) }, reach: (p) => p.waitForText("It is downloaded once and kept between updates.") },
  { name: "setup failed", open: { view: setupView(failedSetup) }, reach: (p) => p.page.getByRole("button", { name: "Try again" }).waitFor() },
  { name: "setup retrying", open: { view: setupView({ ...failedSetup, busy: true }) }, reach: (p) => p.page.getByRole("img", { name: "Trying again" }).waitFor() },
  { name: "pairing", open: { view: pairingView(), replies: withCode }, reach: (p) => p.page.locator(".lock-code").waitFor() },
  {
    name: "pairing error",
    open: { view: pairingView({ pairing: { submitting: false, error_code: "E_KEYCHAIN" } }), replies: withCode },
    reach: (p) => p.alerts().waitFor(),
  },
  {
    name: "pairing submitting with an update",
    open: { view: pairingView({ pairing: { submitting: true, error_code: null }, update: { ...update, error_code: "E_UPDATE_INSTALL_FAILED" } }), replies: withCode },
    reach: (p) => p.page.getByRole("img", { name: "Pairing" }).waitFor(),
  },
  {
    name: "onboarding loading",
    open: { view: quietView({ screen: "onboarding" }), replies: { get_onboarding_checklist: { hold: true } } },
    reach: (p) => p.waitForText("Getting set up"),
  },
  {
    name: "onboarding",
    open: { view: quietView({ screen: "onboarding" }), replies: { get_onboarding_checklist: { ok: checklist } } },
    reach: (p) => p.waitForText("Application engine is installed"),
  },
  {
    name: "crash",
    open: { view: quietView(), replies: { get_last_crash: { ok: { at: "2025-03-13T20:00:00Z", message: "engine died" } } } },
    reach: (p) => p.waitForScreen("crash"),
  },
  {
    name: "error",
    open: { view: quietView(), replies: { ...idle, open_external: { err: "refused" } } },
    reach: async (p) => {
      await p.page.getByRole("button", { name: "Open app.ombrel.com" }).click();
      await p.waitForScreen("error");
    },
  },
  { name: "panel compact", open: { view: fullView(), replies: idle }, reach: (p) => p.waitForText("4 queued · 18 today") },
  {
    name: "panel queue with every card",
    open: {
      view: fullView({
        current: { title: "Applying to Northwind", status_line: "Waiting for the page", progress: 0.6, note: "Filling it in on your computer. Wait until it stops.", handoff: true },
        held: { line: "Acme · 00:41 left", urgent: true, awaiting_code: true },
        update: { ...update, error_code: "E_UPDATE_INSTALL_FAILED" },
        resume_breaker_message: "Add your resume to keep going.",
        resume_needed: true,
        google_signin_nudge: nudge,
        resume_kit_banner: { title: "One resume is not here", body: "Add it once on this computer." },
        resume_kit_error: "The resume could not be added.",
        notices_unread: 100,
      }),
      replies: { ...idle, portal_list: { ok: [portal(), portal({ host: "b.wd1.x.com", status: "failed", reason: "locked" })] } },
      session: { "ombrel.justPaired": "1" },
    },
    reach: (p) => p.waitForText("1 failed"),
  },
  {
    name: "journey, keep awake on",
    open: { view: fullView({ current: null, active_tab: "today", settings: { keep_awake: true, pace_per_hour: 12, auto_mode: true } }), replies: idle },
    reach: (p) => p.waitForText("today · 12 per hour"),
  },
  { name: "skipped", open: { view: fullView({ current: null, active_tab: "skipped" }), replies: idle }, reach: (p) => p.waitForText("Skipped · Vandelay") },
  { name: "tabs loading", open: { view: quietView({ loading: true, resume_kit_loading: true }), replies: idle }, reach: (p) => p.page.locator(".tab-panel .skeleton-row").first().waitFor() },
  { name: "empty queue", open: { view: quietView(), replies: idle }, reach: (p) => p.waitForText("Waiting for jobs. Pick some on your phone.") },
  {
    name: "offline",
    open: { view: fullView({ connection: "offline", headline: "Offline", update }), replies: idle },
    reach: (p) => p.waitForText("No connection to Ombrel. Trying again every 20 seconds."),
  },
  {
    name: "settings unreached",
    open: { view: quietView({ headline: "Awaiting settings", settings_note: settingsNote }), replies: idle },
    reach: (p) => p.waitForText(settingsNote),
  },
  { name: "needs you", open: { view: needsYouView(), replies: idle }, reach: (p) => p.waitForText("Can you relocate?") },
  {
    name: "needs you answer refused",
    open: { view: needsYouView(), replies: { ...idle, answer_parked_question: { err: "E_BAD_REQUEST" }, focus_handoff: { ok: false } } },
    reach: async (p) => {
      await p.page.locator('.needs-you-row[data-pick="yn"]').getByRole("button", { name: "No" }).click();
      await p.waitForText("That answer didn't fit. Try one of the choices.");
      await p.page.getByRole("button", { name: "Show it" }).click();
      await p.waitForText("That window is closed.");
    },
  },
  { name: "needs you offline", open: { view: needsYouView({ offline: true }), replies: idle }, reach: (p) => p.waitForText("No connection right now.") },
  { name: "needs you loading", open: { view: needsYouView({ loading: true }), replies: idle }, reach: (p) => p.page.locator(".needs-you-row .skeleton").first().waitFor() },
  {
    // axe measures only what is in view.
    name: "resume not on this computer",
    open: {
      view: quietView({
        resume_kit: [
          rendition({ chosen: true }),
          rendition({ id: "r-2", name: "Jordan Lee resume.docx", format: "docx", on_this_device: false, sync_state: "no_bytes", used_for_applications: false }),
        ],
      }),
      replies: idle,
    },
    reach: (p) => p.page.locator(".resume-row.dimmed").scrollIntoViewIfNeeded(),
  },
  {
    name: "resume remove confirm",
    open: { view: quietView({ resume_kit: [rendition({ chosen: true })] }), replies: idle },
    reach: async (p) => {
      await p.page.locator(".resume-kit").getByRole("button", { name: "Remove" }).click();
      await p.waitForText("This is your only resume. Ombrel can't apply without one.");
    },
  },
  {
    name: "notices loading",
    open: { view: quietView({ notices_unread: 3 }), replies: { ...idle, notices_list: { hold: true } } },
    reach: async (p) => {
      await openNotices(p);
      await p.page.locator(".popover .skeleton").first().waitFor();
    },
  },
  {
    name: "notices",
    open: { view: quietView({ notices_unread: 2 }), replies: { ...idle, notices_list: { ok: notices }, notices_send_report: { hold: true } } },
    reach: async (p) => {
      await openNotices(p);
      await p.page.getByRole("button", { name: "Send to Ombrel" }).click();
      await p.waitForText("Sending…");
    },
  },
  {
    name: "notice menu",
    open: { view: quietView({ notices_unread: 2 }), replies: { ...idle, notices_list: { ok: notices } } },
    reach: async (p) => {
      await openNotices(p);
      await p.page.getByRole("button", { name: "Notification options" }).first().click();
      await p.page.getByRole("menu").waitFor();
    },
  },
  {
    name: "notices empty",
    open: { view: quietView(), replies: idle },
    reach: async (p) => {
      await openNotices(p);
      await p.waitForText("All caught up. Nothing to show you right now.");
    },
  },
  {
    name: "passwords loading",
    open: { view: quietView(), replies: { ...idle, portal_list: [{ ok: [portal()] }, { hold: true }] } },
    reach: async (p) => {
      await p.waitForText("1 saved");
      await openPasswords(p);
      await p.page.locator(".password-list[aria-busy]").waitFor();
    },
  },
  {
    name: "passwords",
    open: {
      view: quietView({ notices_unread: 1 }),
      replies: {
        ...idle,
        portal_list: { ok: portals },
        portal_reveal: [{ ok: { password: "correct horse battery staple and more words" } }, { ok: { code: "unavailable" } }],
        notices_list: [{ ok: [] }, { ok: [notice({ kind: "lockbox_saved", title: "Password for Globex saved", detail: "From your phone." })] }],
      },
    },
    reach: async (p) => {
      await openPasswords(p);
      await chooseFromMenu(p, "Options for Acme Corp Jobs", "Show password");
      await p.page.getByRole("textbox", { name: "Password for Acme Corp Jobs" }).waitFor();
      await chooseFromMenu(p, "Options for Globex", "Show password");
      await p.waitForText("Couldn't ask for your unlock. Try again.");
      await p.push(quietView({ notices_unread: 2 }));
      await p.waitForText("Password for Globex saved");
    },
  },
  {
    name: "passwords empty",
    open: { view: quietView(), replies: idle },
    reach: async (p) => {
      await openPasswords(p);
      await p.waitForText("No job site passwords yet");
    },
  },
  {
    name: "password remove confirm",
    open: { view: quietView(), replies: { ...idle, portal_list: { ok: [portal()] } } },
    reach: async (p) => {
      await openPasswords(p);
      await chooseFromMenu(p, "Options for Acme Corp Jobs", "Remove");
      await p.waitForText("Remove the Acme Corp Jobs password?");
    },
  },
  {
    name: "password form, link refused",
    open: { view: quietView(), replies: { ...idle, portal_save: { ok: { code: "not_workday" } } } },
    reach: async (p) => {
      await openPasswords(p);
      await p.page.getByRole("button", { name: "Add a password" }).click();
      await p.page.getByPlaceholder("Paste the job link").fill("https://example.com/jobs");
      await p.page.getByPlaceholder("The one you made the account with").fill("jordan@example.com");
      await p.page.getByPlaceholder("Password").fill("s3cret");
      await p.page.getByRole("button", { name: "Save" }).click();
      await p.waitForText("That link isn’t a Workday job site.");
    },
  },
  {
    name: "password form, store failed",
    open: { view: quietView(), replies: { ...idle, portal_list: { ok: [portal()] }, portal_save: { ok: { code: "store_failed" } } } },
    reach: async (p) => {
      await openPasswords(p);
      await chooseFromMenu(p, "Options for Acme Corp Jobs", "Update password");
      await p.page.getByPlaceholder("Password").fill("s3cret words");
      await p.page.getByRole("button", { name: "Show password" }).click();
      await p.page.getByRole("button", { name: "Save" }).click();
      await p.page.getByRole("button", { name: "Try again" }).waitFor();
    },
  },
  {
    name: "unpair sheet",
    open: { view: quietView(), replies: idle },
    reach: async (p) => {
      await p.page.getByRole("button", { name: "Unpair this computer" }).click();
      await p.page.getByRole("heading", { name: "Unpair this computer?" }).waitFor();
    },
  },
  {
    name: "unpairing",
    open: { view: quietView(), replies: { ...idle, unpair_this_computer: { hold: true } } },
    reach: async (p) => {
      await p.page.getByRole("button", { name: "Unpair this computer" }).click();
      await p.page.getByRole("checkbox", { name: /Also forget my job site passwords/ }).check();
      await p.page.getByRole("button", { name: "Unpair", exact: true }).click();
      await p.page.getByRole("img", { name: "Unpairing" }).waitFor();
    },
  },
];

// Views the worker pushes, one of each kind of screen and of the parts that come and go in the main
// panel, for the checks that push one over another.
export const PUSHED_VIEWS = [
  { name: "setup downloading", view: setupView({}) },
  { name: "setup failed", view: setupView(failedSetup) },
  { name: "pairing with an update", view: pairingView({ update }) },
  { name: "onboarding", view: quietView({ screen: "onboarding" }) },
  {
    name: "panel with a running job and status cards",
    view: fullView({ update, resume_needed: true, resume_breaker_message: "Add your resume to keep going." }),
  },
  { name: "panel with a nudge and a résumé", view: quietView({ update, google_signin_nudge: nudge, resume_kit: [rendition()] }) },
  { name: "quiet panel", view: quietView() },
  { name: "waiting for the settings", view: quietView({ headline: "Awaiting settings", settings_note: settingsNote }) },
  { name: "offline", view: fullView({ connection: "offline", headline: "Offline", update }) },
  { name: "needs you", view: needsYouView() },
];
// What the pages of those views ask the worker.
export const PUSHED_REPLIES = { ...idle, get_onboarding_checklist: { ok: checklist } };
