// With large text nothing is out of reach. The desktop's text size reaches the page as a zoom of the whole
// page: a window 360 pixels wide at 125 % text holds a page 288 pixels wide (360 / 1.25), and the tallest
// window the screen allows holds fewer of the page's pixels too. So "W pixels at S %" is a page W / S wide,
// in a view as tall as the window may be over S. In every such window, on every screen: each control is in
// the window or comes into it by scrolling the screen up and down (as a person scrolls: only what scrolls
// on its own, never the document, which the window shows the top of), nothing reaches past the window's
// sides, nothing scrolls sideways, no text runs past its box, no ordinary word breaks across lines (a time
// of day included), every menu opens whole in view, and a control that takes the focus from the keyboard
// shows its focus ring whole in view, each Tab going on down the screen.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { card, notice, portal, quietView, rendition } from "./fixtures.mjs";
import { expectFocus } from "./focus.mjs";
import { launch, openPanel } from "./harness.mjs";

// The window's width in pixels of the screen, and the desktop's text sizes.
const WIDTHS = [288, 320, 360];
const TEXT_SIZES = [1, 1.25, 2];
// How tall the panel may be: the page's own limit, and a 768-pixel screen less a top bar and the margins.
const TALLEST_PAGE = 640;
const TALLEST_WINDOW = 720;

// Where the keyboard walks every screen: the narrowest and shortest window, where most has to scroll.
const TABBED = [[288, 2]];

const windowFor = (width, size) => ({
  width: Math.floor(width / size),
  height: Math.floor(Math.min(TALLEST_PAGE, TALLEST_WINDOW / size)),
});

// Names too long for a narrow box, with no place to break them.
const LONG_NAME = "Wolfeschlegelsteinhausenbergerdorff";
const LONG_HOST = `${LONG_NAME.toLowerCase()}-international-careers.wd103.myworkdayjobs.com`;
const LONG_MAIL = `jordan.lee.applications+${LONG_NAME.toLowerCase()}@example-mail.com`;
// An address of 300 characters with nowhere to break it, as a notice's detail may carry.
const LONG_ADDRESS = `https://${"x".repeat(265)}.example-careers.com/apply`;

const update = {
  version: "0.2.0",
  notes: "Faster fills, and the panel keeps up with larger text.",
  downloading: false,
  ready: false,
  error_code: "E_UPDATE_INSTALL_FAILED",
  busy: false,
};
const codeReplies = { lock_code: { ok: { code: "7KQ2-M9XD-4RTP" } }, notices_list: { ok: [] } };
const replies = { ...codeReplies, portal_list: { ok: [portal({ host: LONG_HOST, username: LONG_MAIL })] } };

const queue = Array.from({ length: 12 }, (_, index) => ({
  pick_id: `q-${index}`,
  letter: "W",
  title: `Applying to ${LONG_NAME}`,
  meta: `${LONG_NAME} Holdings · Workday`,
  trailing: index === 0 ? "held · 04:07" : index === 1 ? "next" : "",
  trailing_tone: index === 0 ? "warning" : "steel",
}));
// Times as the worker writes them; the widest of them don't fit the narrowest column by a little.
const TIMES = ["12:59p", "10:01a", "9:05a", "11:48a", "10:10p"];
const logRows = (text) =>
  Array.from({ length: 10 }, (_, index) => ({ id: `l-${index}`, time: TIMES[index % TIMES.length], text: `${text} · ${LONG_NAME}`, mark: "receipt" }));

const busyPanel = (overrides = {}) =>
  quietView({
    run_state: "filling",
    headline: `Applying to ${LONG_NAME} International`,
    subhead: "12 waiting for you",
    current: {
      title: `Applying to ${LONG_NAME}`,
      status_line: "Filling in your work history",
      progress: 0.42,
      note: `Filling it in on your computer at ${LONG_HOST}. Wait until it stops.`,
      handoff: true,
    },
    held: { line: `${LONG_NAME} · 00:41 left`, urgent: true, awaiting_code: true },
    queue,
    today: logRows("Sent"),
    skipped: logRows("Skipped"),
    counts: { queued: 12, today: 18, per_hour: 12 },
    update,
    resume_breaker_message: `The resume for ${LONG_NAME} could not be read.`,
    resume_needed: true,
    google_signin_nudge: { title: "Sign into Google once", body: "Job sites then treat you like a regular person." },
    resume_kit: [rendition({ name: `${LONG_NAME} resume.pdf`, chosen: true }), rendition({ id: "r-2", name: "Short.docx", on_this_device: false, sync_state: "no_bytes" })],
    resume_kit_banner: { title: "One resume is not here", body: "Add it once on this computer." },
    resume_kit_error: "The resume could not be added.",
    needs_you: { rows: [], count: 12, offline: false, loading: false },
    notices_unread: 100,
    ...overrides,
  });

const options = (...labels) => labels.map((label, index) => ({ value: `v${index}`, label }));
const needsYouRows = [
  card({ pick_id: "yn", role: `Senior ${LONG_NAME} Engineer`, company: LONG_NAME, answer_layout: "yes_no", question_text: `Can you relocate to ${LONG_NAME}?`, kind_chip: "Yes or no", question_id: "q1" }),
  card({ pick_id: "ch", answer_layout: "chips", options: options("Remote", "Hybrid", `On site at ${LONG_NAME}`), question_text: "Where?", question_id: "q2" }),
  card({ pick_id: "se", answer_layout: "select", options: options("One", LONG_NAME), question_text: "Pick one size", question_id: "q3" }),
  card({ pick_id: "mu", answer_layout: "multi", options: options("A", LONG_NAME), question_text: "Which ones?", question_id: "q4" }),
  card({ pick_id: "tx", answer_layout: "text", kind: "number", question_text: "Years?" }),
  card({ pick_id: "da", answer_layout: "date", question_text: "Start date?", question_id: "q6" }),
  card({ pick_id: "pw", account_wall: true, portal_host: LONG_HOST, reason_text: "They need a password for their job site." }),
  card({ pick_id: "re", needs_resume: true, reason_text: "They want a resume." }),
  card({ pick_id: "ho", handed_off: true, show_it: true, reason_text: "Ready in the window on this computer", original_reason_text: "They ask something only you can answer." }),
];

const checklist = [
  { label: "Ombrel Worker is installed", status: "ok", detail: "Installed for you.", action_label: null, action_url: null },
  { label: "Paired with your account", status: "ok", detail: `Paired as ${LONG_MAIL}.`, action_label: null, action_url: null },
  { label: "Keyring access granted", status: "warn", detail: "Not confirmed yet.", action_label: null, action_url: null },
  { label: "Google Chrome is installed", status: "warn", detail: "Ombrel works best with Google Chrome.", action_label: "Get Chrome", action_url: "https://www.google.com/chrome/" },
  { label: "Application engine is installed", status: "fail", detail: "Missing from this build — reinstall Ombrel Worker.", action_label: null, action_url: null },
];

const notices = [
  notice({ id: "00000000-0000-4000-8000-00000000000a", kind: "pairing_lost", severity: "needs_you", title: "This computer was unpaired", detail: null }),
  notice({ id: "00000000-0000-4000-8000-00000000000c", kind: "lockbox_failed", title: `A password for ${LONG_NAME} did not arrive`, detail: LONG_ADDRESS, portal_host: LONG_HOST }),
  notice({ id: "00000000-0000-4000-8000-00000000000b", kind: "sidecar_crash", severity: "needs_you", title: "The browser engine crashed", read: true }),
  ...Array.from({ length: 6 }, (_, index) =>
    notice({ id: `00000000-0000-4000-8000-00000000010${index}`, title: `A receipt for ${LONG_NAME} could not be filed`, read: true })),
];

const click = (name, role = "button") => async (panel) => {
  await panel.page.getByRole(role, { name }).first().click();
};
const openPasswords = click(/Job site passwords/);

// Each screen: how the page opens, and what the person does to get there (ending when it shows).
const SCREENS = [
  {
    name: "pairing with an update and an error",
    open: {
      view: quietView({ screen: "pairing", headline: "Pair this computer", update, pairing: { submitting: false, error_code: "E_DEVICE_LIMIT" } }),
      replies: codeReplies,
    },
    reach: (panel) => panel.page.locator(".lock-code").waitFor(),
  },
  {
    name: "setup failed",
    open: {
      view: quietView({
        screen: "setup",
        setup: { headline: "Could not download the browser", body: `There is not enough room on ${LONG_HOST}. Free up about 400 MB.`, percent: null, error_code: "E_SETUP_DISK_FULL", busy: false },
      }),
    },
    reach: (panel) => panel.page.getByRole("button", { name: "Try again" }).waitFor(),
  },
  {
    name: "onboarding",
    open: { view: quietView({ screen: "onboarding" }), replies: { get_onboarding_checklist: { ok: checklist } } },
    reach: (panel) => panel.waitForText("Application engine is installed"),
  },
  {
    name: "crash report",
    open: { view: quietView(), replies: { get_last_crash: { ok: { at: "2025-03-13T20:00:00Z", message: `engine died at ${LONG_HOST}` } } } },
    reach: (panel) => panel.waitForScreen("crash"),
  },
  {
    name: "error report",
    open: { view: quietView(), replies: codeReplies },
    reach: async (panel) => {
      await panel.waitForText("Waiting for jobs. Pick some on your phone.");
      await panel.page.evaluate((name) => setTimeout(() => { throw new Error(`${name} went wrong`); }), LONG_NAME);
      await panel.waitForScreen("error");
    },
  },
  { name: "main panel with every card and a long queue", open: { view: busyPanel(), replies }, reach: (panel) => panel.page.locator(".rows").waitFor() },
  {
    name: "compact main panel",
    open: { view: busyPanel({ current: { ...busyPanel().current, handoff: false, note: null }, update: null, resume_needed: false, resume_breaker_message: null }), replies },
    reach: (panel) => panel.waitForText("12 queued · 18 today"),
  },
  { name: "offline", open: { view: busyPanel({ connection: "offline", headline: "Offline" }), replies }, reach: (panel) => panel.page.getByRole("button", { name: "Retry now" }).waitFor() },
  { name: "journey", open: { view: busyPanel({ current: null, active_tab: "today" }), replies }, reach: (panel) => panel.waitForText(`today · 12 per hour`) },
  { name: "skipped", open: { view: busyPanel({ current: null, active_tab: "skipped" }), replies }, reach: (panel) => panel.page.locator(".log-row").first().waitFor() },
  {
    name: "needs you",
    open: { view: busyPanel({ current: null, active_tab: "needs_you", needs_you: { rows: needsYouRows, count: needsYouRows.length, offline: false, loading: false } }), replies },
    reach: (panel) => panel.page.locator(".needs-you-row").first().waitFor(),
  },
  {
    name: "notices",
    open: { view: busyPanel(), replies: { ...replies, notices_list: { ok: notices } } },
    reach: async (panel) => {
      await click(/Notifications/)(panel);
      await panel.page.locator(".notice-row").first().waitFor();
    },
  },
  {
    name: "resume remove confirm",
    open: { view: quietView({ resume_kit: [rendition({ name: `${LONG_NAME} resume.pdf`, chosen: true })] }), replies },
    reach: async (panel) => {
      await panel.page.locator(".resume-kit").getByRole("button", { name: "Remove" }).click();
      await panel.waitForText("This is your only resume. Ombrel can't apply without one.");
    },
  },
  {
    name: "job site passwords",
    open: {
      view: quietView(),
      replies: {
        ...codeReplies,
        portal_list: {
          ok: [
            portal({ host: LONG_HOST, username: LONG_MAIL }),
            portal({ host: "globex.wd5.myworkdayjobs.com", status: "failed", reason: "wrong_password" }),
            portal({ host: "initech.wd1.myworkdayjobs.com", status: "never", source: "phone" }),
            portal({ host: "umbrella.wd1.myworkdayjobs.com", status: "signing_in" }),
          ],
        },
        portal_reveal: { ok: { password: "correct horse battery staple" } },
      },
    },
    // One password shown: a longer list, whose lower rows' menus open near the bottom of the window.
    reach: async (panel) => {
      await openPasswords(panel);
      await panel.page.getByRole("button", { name: "Options for Globex" }).click();
      await panel.page.getByRole("menuitem", { name: "Show password" }).click();
      await panel.page.getByRole("button", { name: "Hide password" }).waitFor();
    },
  },
  {
    name: "password remove confirm",
    open: { view: quietView(), replies: { ...codeReplies, portal_list: { ok: [portal({ host: LONG_HOST, username: LONG_MAIL })] } } },
    reach: async (panel) => {
      await openPasswords(panel);
      await panel.page.getByRole("button", { name: /^Options for / }).click();
      await panel.page.getByRole("menuitem", { name: "Remove" }).click();
      await panel.page.getByRole("button", { name: "Remove", exact: true }).waitFor();
    },
  },
  {
    name: "password form",
    open: { view: quietView(), replies: { ...replies, portal_save: { ok: { code: "not_workday" } } } },
    reach: async (panel) => {
      await openPasswords(panel);
      await panel.page.getByRole("button", { name: "Add", exact: true }).click();
      await panel.page.getByPlaceholder("Paste the job link").fill(`https://${LONG_HOST}/jobs`);
      await panel.page.getByPlaceholder("The one you made the account with").fill(LONG_MAIL);
      await panel.page.getByPlaceholder("Password").fill("s3cret");
      await panel.page.getByRole("button", { name: "Save" }).click();
      await panel.waitForText("That link isn’t a Workday job site.");
    },
  },
  {
    name: "unpair sheet",
    open: { view: quietView(), replies },
    reach: async (panel) => {
      await click("Unpair this computer")(panel);
      await panel.page.getByRole("heading", { name: "Unpair this computer?" }).waitFor();
    },
  },
];

// Run in the page: what is wrong with the layout as it stands, one line each. `longName`: the long name
// above, which may break where it can't fit.
async function layoutFaults(longName) {
  const box = document.querySelector(".screen");
  if (!box) return ["no screen is drawn"];
  const describe = (element) => {
    const name = element.getAttribute("aria-label") ?? element.innerText ?? element.getAttribute("placeholder") ?? "";
    const classes = typeof element.className === "string" && element.className ? `.${element.className.trim().split(/\s+/).join(".")}` : "";
    return `${element.tagName.toLowerCase()}${classes} "${name.replace(/\s+/g, " ").trim().slice(0, 40)}"`;
  };
  const shown = (element) => {
    if (element.getClientRects().length === 0) return false;
    const style = getComputedStyle(element);
    return style.visibility !== "hidden";
  };
  const clips = (element) => {
    const style = getComputedStyle(element);
    return style.overflowX !== "visible" || style.overflowY !== "visible";
  };
  // What a person scrolls: a box that scrolls up and down on its own.
  const scrolls = (element) => {
    const style = getComputedStyle(element);
    return (style.overflowY === "auto" || style.overflowY === "scroll") && element.scrollHeight > element.clientHeight;
  };
  // The window shows the top of the view, down to the bottom of the box (the worker sizes it so).
  const boxRect = box.getBoundingClientRect();
  const windowRect = { left: 0, top: 0, right: innerWidth, bottom: Math.min(innerHeight, boxRect.bottom) };
  // The part of the window an element shows in: inside the window and every box around it that clips.
  const visibleArea = (element) => {
    const area = { ...windowRect };
    for (let around = element.parentElement; around && around !== document.body; around = around.parentElement) {
      if (!clips(around)) continue;
      const rect = around.getBoundingClientRect();
      const top = rect.top + around.clientTop;
      const left = rect.left + around.clientLeft;
      area.left = Math.max(area.left, left);
      area.top = Math.max(area.top, top);
      area.right = Math.min(area.right, left + around.clientWidth);
      area.bottom = Math.min(area.bottom, top + around.clientHeight);
    }
    return area;
  };
  const inside = (rect, area) =>
    rect.left >= area.left - 1 && rect.right <= area.right + 1 && rect.top >= area.top - 1 && rect.bottom <= area.bottom + 1;
  const where = (rect) => `${Math.round(rect.left)}..${Math.round(rect.right)} × ${Math.round(rect.top)}..${Math.round(rect.bottom)}`;

  const faults = [];
  // What only the page's own script scrolled (a focus, say) starts where a person finds it.
  for (const element of document.querySelectorAll("*")) {
    if (element.scrollTop || element.scrollLeft) element.scrollTo(0, 0);
  }
  window.scrollTo(0, 0);

  const page = document.scrollingElement;
  if (page.scrollWidth > innerWidth + 1) faults.push(`the page is ${page.scrollWidth} wide in a window of ${innerWidth}`);

  // A sideways wheel or touchpad slides nothing out of view.
  for (const element of box.querySelectorAll("*")) {
    const { overflowX } = getComputedStyle(element);
    if ((overflowX === "auto" || overflowX === "scroll") && element.scrollWidth > element.clientWidth + 1) {
      faults.push(`${describe(element)} scrolls sideways: ${element.scrollWidth} wide in ${element.clientWidth}`);
    }
  }

  for (const element of box.querySelectorAll("*")) {
    if (!shown(element)) continue;
    const rect = element.getBoundingClientRect();
    if (rect.width === 0 && rect.height === 0) continue;
    if (rect.left < -1 || rect.right > innerWidth + 1) faults.push(`${describe(element)} reaches past the window's sides: ${where(rect)} of ${innerWidth}`);
  }

  // Text against its own box: the nearest box around it that is not a run of text.
  const walker = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (!node.textContent.trim() || !node.parentElement || !shown(node.parentElement)) continue;
    let holder = node.parentElement;
    while (holder !== box && ["inline", "contents"].includes(getComputedStyle(holder).display)) holder = holder.parentElement;
    const own = holder.getBoundingClientRect();
    const range = document.createRange();
    range.selectNodeContents(node);
    for (const rect of range.getClientRects()) {
      if (rect.width === 0) continue;
      if (rect.left < own.left - 1 || rect.right > own.right + 1) {
        faults.push(`text "${node.textContent.trim().slice(0, 40)}" runs past its box ${describe(holder)}: ${where(rect)} in ${where(own)}`);
        break;
      }
    }
  }

  // Ordinary words stay whole: a row wraps before a word in it breaks. Only a name too long for its line
  // may break (what overflow-wrap is for): one wider than the narrowest line a row or card gives its text,
  // the long name, an address (a host, an email) or a text in the monospaced face (hosts and codes).
  const room = innerWidth - 60;
  const words = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
  for (let node = words.nextNode(); node; node = words.nextNode()) {
    if (!node.textContent.trim() || !node.parentElement || !shown(node.parentElement)) continue;
    if (getComputedStyle(node.parentElement).fontFamily.includes("Mono")) continue;
    // A word ends at a space, or after a hyphen or a slash, where a line may end.
    for (const match of node.textContent.matchAll(/[^\s\-\u2010-\u2014/]+[\-\u2010-\u2014/]?/g)) {
      if (match[0].toLowerCase().includes(longName.toLowerCase()) || /@|\.\w+\./.test(match[0])) continue;
      const range = document.createRange();
      range.setStart(node, match.index);
      range.setEnd(node, match.index + match[0].length);
      const parts = [...range.getClientRects()].filter((rect) => rect.width > 0);
      const lines = parts.filter((rect, index) => parts.findIndex((other) => Math.abs(other.top - rect.top) < 2) === index);
      const width = parts.reduce((sum, rect) => sum + rect.width, 0);
      if (lines.length > 1 && width <= room) {
        let holder = node.parentElement;
        while (holder !== box && ["inline", "contents"].includes(getComputedStyle(holder).display)) holder = holder.parentElement;
        faults.push(`the word "${match[0]}" breaks across lines in ${describe(holder)}, ${Math.round(holder.getBoundingClientRect().width)} wide`);
      }
    }
  }

  // Every control a person may use, brought into view as a person scrolls.
  const controls = box.querySelectorAll("button, input, select, textarea, a[href], [role='tab'], [tabindex]:not([tabindex='-1'])");
  for (const control of controls) {
    if (!shown(control) || control.closest("[inert]")) continue;
    for (let around = control.parentElement; around && around !== document.body; around = around.parentElement) {
      if (!scrolls(around)) continue;
      const rect = control.getBoundingClientRect();
      const frame = around.getBoundingClientRect();
      const top = frame.top + around.clientTop;
      const bottom = top + around.clientHeight;
      if (rect.top < top) around.scrollTop -= top - rect.top;
      else if (rect.bottom > bottom) around.scrollTop += Math.min(rect.bottom - bottom, rect.top - top);
    }
    const rect = control.getBoundingClientRect();
    const area = visibleArea(control);
    if (!inside(rect, area)) {
      faults.push(`${describe(control)} can't be brought into view: ${where(rect)}, the window shows ${where(area)}`);
      continue;
    }
    const hit = document.elementFromPoint((rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2);
    if (hit && !control.contains(hit) && !hit.contains(control)) faults.push(`${describe(control)} is covered by ${describe(hit)}`);
  }

  // Every menu of the screen opens whole in what the window shows: its edge, its items and their focus.
  const drawn = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  // A menu closed hands the focus on after its frame, and the control that takes it is brought into view a
  // frame later: the next menu opens once that is done, as it would under a person's hand, rather than
  // between the two, where the scroll that shows the control may take the new menu out of view.
  const settled = async () => {
    await drawn();
    await new Promise((done) => setTimeout(done));
    await drawn();
  };
  for (const trigger of box.querySelectorAll('[aria-haspopup="menu"]')) {
    if (!shown(trigger) || trigger.closest("[inert]")) continue;
    trigger.click();
    await drawn();
    const menu = box.querySelector('[role="menu"]');
    if (!menu) {
      faults.push(`${describe(trigger)} opens no menu`);
      continue;
    }
    const rect = menu.getBoundingClientRect();
    const area = visibleArea(menu);
    if (!inside(rect, area)) faults.push(`the menu of ${describe(trigger)} is cut: ${where(rect)}, the window shows ${where(area)}`);
    trigger.click();
    await settled();
  }
  return faults;
}

// Run in the page: which control has the focus (null when none on the screen has it), whether it shows its
// focus ring whole in the window (a description of it when not), and where it is drawn in the screen as if
// nothing scrolled.
async function focusedOutOfView() {
  // Once the page has brought it into view, a frame after the browser's own.
  await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  const control = document.activeElement;
  const box = document.querySelector(".screen");
  if (!control || control === document.body || !box?.contains(control)) return { key: null, fault: null };
  control.dataset.layoutKey ??= String(Math.random());
  const label = control.getAttribute("aria-label") ?? control.innerText ?? control.getAttribute("placeholder") ?? "";
  const name = `${control.tagName.toLowerCase()} "${label.replace(/\s+/g, " ").trim().slice(0, 40)}"`;
  // The ring it shows: its own outline where that is drawn, else one drawn on what follows it (a switch's
  // track, a slider's thumb); the box around the ring.
  const seen = (element) => {
    for (let at = element; at; at = at.parentElement) {
      const style = getComputedStyle(at);
      if (style.opacity === "0" || style.visibility === "hidden") return false;
    }
    return true;
  };
  const next = control.nextElementSibling;
  let ring = null;
  for (const element of [control, ...(next ? [next, ...next.querySelectorAll("*")] : [])]) {
    const style = getComputedStyle(element);
    const width = parseFloat(style.outlineWidth) || 0;
    if (style.outlineStyle === "none" || width <= 0 || !seen(element)) continue;
    const reach = Math.max(0, width + (parseFloat(style.outlineOffset) || 0));
    const drawn = element.getBoundingClientRect();
    ring = {
      left: Math.min(ring?.left ?? Infinity, drawn.left - reach),
      right: Math.max(ring?.right ?? -Infinity, drawn.right + reach),
      top: Math.min(ring?.top ?? Infinity, drawn.top - reach),
      bottom: Math.max(ring?.bottom ?? -Infinity, drawn.bottom + reach),
    };
    if (element === control) break;
  }
  const rect = control.getBoundingClientRect();
  const boxRect = box.getBoundingClientRect();
  const area = { left: 0, top: 0, right: innerWidth, bottom: Math.min(innerHeight, boxRect.bottom) };
  for (let around = control.parentElement; around && around !== document.body; around = around.parentElement) {
    const style = getComputedStyle(around);
    if (style.overflowX === "visible" && style.overflowY === "visible") continue;
    const frame = around.getBoundingClientRect();
    area.left = Math.max(area.left, frame.left + around.clientLeft);
    area.top = Math.max(area.top, frame.top + around.clientTop);
    area.right = Math.min(area.right, frame.left + around.clientLeft + around.clientWidth);
    area.bottom = Math.min(area.bottom, frame.top + around.clientTop + around.clientHeight);
  }
  const whole = (shown) =>
    shown.left >= area.left - 1 && shown.right <= area.right + 1 && shown.top >= area.top - 1 && shown.bottom <= area.bottom + 1;
  const where = (shown) => `${Math.round(shown.left)}..${Math.round(shown.right)} × ${Math.round(shown.top)}..${Math.round(shown.bottom)}`;
  const shownArea = `the window shows ${where(area)}`;
  let fault = null;
  if (!ring) fault = `${name}, which shows no focus ring`;
  else if (!whole(rect)) fault = `${name} at ${where(rect)}, ${shownArea}`;
  else if (!whole(ring)) fault = `the focus ring of ${name}, cut: ${where(ring)}, ${shownArea}`;
  let scrolledX = 0;
  let scrolledY = 0;
  for (let around = control.parentElement; around; around = around.parentElement) {
    scrolledX += around.scrollLeft;
    scrolledY += around.scrollTop;
  }
  const place = { left: rect.left + scrolledX, right: rect.right + scrolledX, top: rect.top + scrolledY, bottom: rect.bottom + scrolledY };
  return { key: control.dataset.layoutKey, fault, name, place };
}

// Tabs through the screen once; the controls that took the focus out of view, and the steps that went
// against what is drawn: up the screen, or back along a line.
async function tabbedOutOfView(page) {
  const faults = [];
  // From the top of the screen: Tab goes on from the last control the focus was on, which a blur alone
  // keeps, and past the last one it leaves the page.
  await page.evaluate(() => {
    const box = document.querySelector(".screen");
    box.tabIndex = -1;
    box.focus({ preventScroll: true });
    box.removeAttribute("tabindex");
    box.blur();
  });
  let first = null;
  let previous = null;
  for (let step = 0; step < 150; step += 1) {
    await page.keyboard.press("Tab");
    const { key, fault, name, place } = await page.evaluate(focusedOutOfView);
    if (key === null || key === first) break;
    first ??= key;
    if (fault) faults.push(`the focus went out of view: ${fault}`);
    if (previous) {
      const above = place.bottom <= previous.place.top + 1;
      const sameLine = place.top < previous.place.bottom - 1 && place.bottom > previous.place.top + 1;
      if (above || (sameLine && place.right <= previous.place.left + 1)) {
        faults.push(`Tab went from ${previous.name} back ${above ? "up" : "left"} to ${name}`);
      }
    }
    previous = { name, place };
  }
  return faults;
}

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// Each screen in a tab of its own, a few at once: the walks wait on the page's frames more than they work.
// The widths go from the widest down, so the keyboard walk, which leaves the screen scrolled, comes last.
const NARROWING = [...WIDTHS].sort((a, b) => b - a);

describe("large text: every screen at every width and text size", { concurrency: 6 }, () => {
  for (const screen of SCREENS) {
    test(screen.name, async () => {
      const panel = await openPanel(browser, screen.open);
      await screen.reach(panel);
      const faults = [];
      for (const width of NARROWING) {
        for (const size of TEXT_SIZES) {
          await panel.page.setViewportSize(windowFor(width, size));
          // Laid out at the new size, and every transition ended.
          await panel.page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
          const at = `${width} px at ${size * 100} %`;
          for (const fault of await panel.page.evaluate(layoutFaults, LONG_NAME)) faults.push(`${at}: ${fault}`);
          if (TABBED.some(([w, s]) => w === width && s === size)) {
            for (const fault of await tabbedOutOfView(panel.page)) faults.push(`${at}: ${fault}`);
          }
        }
      }
      assert.deepEqual(faults, [], screen.name);
      await panel.close();
    });
  }
});

// Run in the page, the link having the focus: where its focus ring lies over the popover's title (its
// words and its count), one line each.
async function ringOverTitle() {
  await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  const link = document.activeElement;
  const title = document.querySelector(".popover-head h2");
  const style = getComputedStyle(link);
  if (style.outlineStyle === "none") return ["the link shows no focus ring"];
  const reach = Math.max(0, parseFloat(style.outlineWidth) + parseFloat(style.outlineOffset));
  const box = link.getBoundingClientRect();
  const ring = { left: box.left - reach, right: box.right + reach, top: box.top - reach, bottom: box.bottom + reach };
  const range = document.createRange();
  range.selectNodeContents(title);
  const parts = [...range.getClientRects(), ...[...title.querySelectorAll(".badge")].map((badge) => badge.getBoundingClientRect())];
  return parts
    .filter((part) => part.width > 0)
    .filter((part) => Math.min(part.right, ring.right) - Math.max(part.left, ring.left) > 0.5 && Math.min(part.bottom, ring.bottom) - Math.max(part.top, ring.top) > 0.5)
    .map((part) => `the ring ${Math.round(ring.left)}..${Math.round(ring.right)} × ${Math.round(ring.top)}..${Math.round(ring.bottom)} lies over the title at ${Math.round(part.left)}..${Math.round(part.right)} × ${Math.round(part.top)}..${Math.round(part.bottom)}`);
}

test("the notices popover keeps its title clear of \"Mark all as read\" and its focus ring", async () => {
  const panel = await openPanel(browser, { view: busyPanel(), replies: { ...replies, notices_list: { ok: notices } } });
  await click(/Notifications/)(panel);
  await panel.page.locator(".notice-row").first().waitFor();
  const faults = [];
  for (const width of NARROWING) {
    for (const size of TEXT_SIZES) {
      await panel.page.setViewportSize(windowFor(width, size));
      // From the title, which takes the focus as the popover opens, to the link, from the keyboard.
      await panel.page.locator(".popover-head h2").focus();
      await panel.page.keyboard.press("Tab");
      await expectFocus(panel, "button Mark all as read", "the link after the title");
      for (const fault of await panel.page.evaluate(ringOverTitle)) faults.push(`${width} px at ${size * 100} %: ${fault}`);
    }
  }
  assert.deepEqual(faults, []);
  await panel.close();
});
