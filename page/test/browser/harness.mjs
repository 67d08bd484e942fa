// The browser tests' harness: Debian's Chromium through playwright-core, the built page served on the
// loopback with the shell's security policy, and a mocked bridge with canned replies and a call
// log in place of the worker.

import { chromium } from "playwright-core";
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import path from "node:path";

import { browserOptions } from "./browser.mjs";
import { BLANK_PATH, serveSite } from "./site.mjs";

const DIST = process.env.OMBREL_PAGE_DIST;
const ARTIFACTS = process.env.OMBREL_PAGE_ARTIFACTS;
const WAIT_MS = 20_000;
// The page clock (`clock: true`) starts here and runs with real time until a test pauses it. It pauses
// well past its start: a pause at a time the clock has already passed fails, and a loaded machine can
// take several seconds just to open the page.
const CLOCK_START = new Date("2025-03-14T10:00:00Z");
const CLOCK_PAUSE = new Date(CLOCK_START.getTime() + 10 * 60_000);
const VIEWPORT = { width: 360, height: 640 };

// The browser a file's tests open their tabs in: the suite's, which the runner starts and names in
// OMBREL_PAGE_BROWSER, else one of the file's own. Each tab has a context of its own: tabs share only the
// browser's clipboard.
export async function launch() {
  if (!DIST) throw new Error("OMBREL_PAGE_DIST is not set; run the tests through `npm test`");
  const shared = process.env.OMBREL_PAGE_BROWSER;
  const browser = shared ? await chromium.connect(shared) : await chromium.launch(browserOptions());
  return new Browser(browser, await serveSite(DIST));
}

// A browser and the tabs its tests have closed, kept to be opened again: a tab in a fresh context starts a
// renderer of its own, which on a loaded machine takes seconds, where loading the page again in a kept tab
// takes a fraction of one. Each tab keeps a context of its own.
class Browser {
  #browser;
  #site;
  #spare = [];

  constructor(browser, site) {
    this.#browser = browser;
    this.#site = site;
  }

  get origin() {
    return this.#site.origin;
  }

  // A tab ready for a page: one an earlier test put back, else a fresh one. A tab for a page clock is
  // always fresh and never kept: the clock can't be taken out of its context.
  async tab({ colorScheme, keep }) {
    const kept = keep ? this.#spare.pop() : undefined;
    if (kept) {
      await kept.reset(colorScheme);
      return kept;
    }
    return Tab.open(this.#browser, this.origin, colorScheme, keep ? (tab) => this.#spare.push(tab) : null);
  }

  async close() {
    await this.#browser.close();
    await this.#site.close();
  }
}

class Tab {
  constructor(context, page, origin, putBack) {
    this.context = context;
    this.page = page;
    this.origin = origin;
    this.putBack = putBack;
    this.undo = [];
  }

  static async open(browser, origin, colorScheme, putBack) {
    const context = await browser.newContext({
      viewport: VIEWPORT,
      deviceScaleFactor: 2,
      colorScheme,
    });
    await context.grantPermissions(["clipboard-write"], { origin });
    context.setDefaultTimeout(WAIT_MS);
    return new Tab(context, await context.newPage(), origin, putBack);
  }

  // Back to what a fresh tab is: the window's size, the media a fresh context has, and no pointer over it.
  async reset(colorScheme) {
    await this.page.setViewportSize(VIEWPORT);
    await this.page.emulateMedia({ media: null, colorScheme, reducedMotion: "no-preference", forcedColors: "none", contrast: "no-preference" });
    await this.page.mouse.move(-1, -1);
  }

  // Runs `init` in every page loaded into the tab until it is put back.
  async addInitScript(init, arg) {
    this.undo.push(await this.page.addInitScript(init, arg));
  }

  on(event, handler) {
    this.page.on(event, handler);
    this.undo.push({ dispose: async () => this.page.off(event, handler) });
  }

  async close() {
    if (this.putBack) {
      try {
        for (const each of this.undo.splice(0).reverse()) await each.dispose();
        // An empty document of the page's origin: the test's page stops, and its storage can be emptied.
        await this.page.goto(`${this.origin}${BLANK_PATH}`);
        await this.page.evaluate(() => {
          sessionStorage.clear();
          localStorage.clear();
        });
        this.putBack(this);
        return;
      } catch {
        // A tab that can't be emptied is not kept.
      }
    }
    await this.context.close();
  }
}

// Calls `each` on every item, `limit` at a time.
export async function eachAtOnce(items, limit, each) {
  const queue = [...items];
  const next = async () => {
    while (queue.length) await each(queue.shift());
  };
  await Promise.all(Array.from({ length: Math.min(limit, queue.length) }, next));
}

// The mocked bridge, run in the page before its own script. Replies per command:
//   { ok: value } | { err: text } | { hold: true } (answered later by release) | a list of those, taken in
//   turn (the last one repeats). A command without a reply answers null.
function installMockBridge(replies) {
  const listeners = new Map();
  const held = new Map();
  const mock = {
    replies,
    calls: [],
    answer(command, args) {
      let reply = this.replies[command];
      if (Array.isArray(reply)) reply = reply.length > 1 ? reply.shift() : reply[0];
      if (reply === undefined) return Promise.resolve(null);
      if (reply.hold) {
        return new Promise((resolve, reject) => {
          if (!held.has(command)) held.set(command, []);
          held.get(command).push({ resolve, reject, args });
        });
      }
      if ("err" in reply) return Promise.reject(reply.err);
      return Promise.resolve(structuredClone(reply.ok));
    },
    release(command, reply) {
      const waiting = held.get(command) ?? [];
      const next = waiting.shift();
      if (!next) throw new Error(`no call of ${command} is held`);
      if ("err" in reply) next.reject(reply.err);
      else next.resolve(reply.ok);
    },
    heldCount(command) {
      return (held.get(command) ?? []).length;
    },
    push(event, payload) {
      for (const handler of [...(listeners.get(event) ?? [])]) handler(payload);
    },
    listening(event) {
      return (listeners.get(event)?.size ?? 0) > 0;
    },
  };
  Object.defineProperty(window, "__mock", { value: mock });
  Object.defineProperty(window, "ombrel", {
    value: Object.freeze({
      invoke(command, args = {}) {
        mock.calls.push({ command, args: structuredClone(args) });
        return mock.answer(command, args);
      },
      listen(event, handler) {
        if (!listeners.has(event)) listeners.set(event, new Set());
        listeners.get(event).add(handler);
        return () => listeners.get(event)?.delete(handler);
      },
      startDragging: () => Promise.resolve(null),
    }),
  });
}

// Opens the page with a first view and canned replies. `clock`: install the page clock first (time flows
// until the test pauses it). `session`: session-storage entries set before the page runs. `init`: a
// function (or a list of them) run in the page before its own script (after the clock and the bridge).
export async function openPanel(
  browser,
  { view, replies = {}, clock = false, session = {}, colorScheme = "light", init = null } = {},
) {
  const tab = await browser.tab({ colorScheme, keep: !clock });
  const { page } = tab;
  const problems = [];
  tab.on("console", (message) => {
    if (message.type() === "error") problems.push(message.text());
  });
  tab.on("pageerror", (error) => problems.push(error.message));
  if (clock) await page.clock.install({ time: CLOCK_START });
  const all = { get_state: { ok: view }, get_last_crash: { ok: null }, ...replies };
  await tab.addInitScript(installMockBridge, all);
  if (Object.keys(session).length) {
    await tab.addInitScript((entries) => {
      for (const [key, value] of Object.entries(entries)) sessionStorage.setItem(key, value);
    }, session);
  }
  for (const script of [init ?? []].flat()) await tab.addInitScript(script);
  await page.goto(`${tab.origin}/`);
  return new Panel(tab, problems, clock);
}

export class Panel {
  #tab;
  #clock;

  constructor(tab, problems, clock) {
    this.#tab = tab;
    this.#clock = clock;
    this.page = tab.page;
    this.context = tab.context;
    this.problems = problems;
  }

  async close() {
    await this.#tab.close();
  }

  calls(command) {
    return this.page.evaluate((name) => window.__mock.calls.filter((call) => !name || call.command === name), command);
  }

  async clearCalls() {
    await this.page.evaluate(() => {
      window.__mock.calls.length = 0;
    });
  }

  // Waits until `command` has been called `count` times (at least); returns those calls.
  async waitForCalls(command, count = 1) {
    await this.page.waitForFunction(
      ([name, n]) => window.__mock.calls.filter((call) => call.command === name).length >= n,
      [command, count],
      { timeout: WAIT_MS },
    );
    return this.calls(command);
  }

  async lastArgs(command) {
    const calls = await this.waitForCalls(command);
    return calls[calls.length - 1].args;
  }

  setReply(command, reply) {
    return this.page.evaluate(([name, value]) => {
      window.__mock.replies[name] = value;
    }, [command, reply]);
  }

  async release(command, reply) {
    await this.page.waitForFunction((name) => window.__mock.heldCount(name) > 0, command, { timeout: WAIT_MS });
    await this.page.evaluate(([name, value]) => window.__mock.release(name, value), [command, reply]);
  }

  // Stops the page clock: from here only runFor moves it. Timers that fell due before run once.
  pauseClock() {
    return this.page.clock.pauseAt(CLOCK_PAUSE);
  }

  // Waits until the page listens: a push made before that would be lost, as no real push is.
  async push(view) {
    await this.page.waitForFunction(() => window.__mock.listening("worker://state"), null, { timeout: WAIT_MS });
    await this.page.evaluate((payload) => window.__mock.push("worker://state", payload), view);
  }

  event(name, payload = null) {
    return this.page.evaluate(([event, value]) => window.__mock.push(event, value), [name, payload]);
  }

  // Hides or shows the window as the shell does: the web view reports the page hidden or visible and
  // tells it so. (Headless Chromium keeps every page visible.)
  setShown(shown) {
    return this.page.evaluate((visible) => {
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (visible ? "visible" : "hidden") });
      Object.defineProperty(document, "hidden", { configurable: true, get: () => !visible });
      document.dispatchEvent(new Event("visibilitychange"));
    }, shown);
  }

  screen(name) {
    return this.page.locator(`[data-screen="${name}"]`);
  }

  // Waits until the screen shows and what its render put off until after the frame has run too (the
  // page's key handlers and focus moves): a key pressed next finds them. Under the page clock the test
  // moves frames and timers itself.
  async waitForScreen(name) {
    await this.screen(name).waitFor({ timeout: WAIT_MS });
    if (!this.#clock) await this.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve))));
  }

  // The visible text of a locator, after it shows.
  async text(locator) {
    await locator.first().waitFor({ timeout: WAIT_MS });
    return (await locator.first().innerText()).trim();
  }

  // The alerts that say something now: a live region is drawn, empty, before it has anything to say.
  alerts() {
    return this.page.getByRole("alert").filter({ hasText: /\S/ });
  }

  // Waits until the page shows this exact text somewhere.
  async waitForText(text) {
    await this.page.getByText(text, { exact: true }).first().waitFor({ timeout: WAIT_MS });
  }

  async screenshot(name) {
    if (!ARTIFACTS) return;
    await mkdir(ARTIFACTS, { recursive: true });
    await this.page.evaluate(() => document.fonts.ready);
    const box = this.page.locator(".screen").first();
    await box.screenshot({ path: path.join(ARTIFACTS, `${name}.png`), animations: "disabled" });
  }

  // No script error or failed load reached the console.
  assertClean() {
    assert.deepEqual(this.problems, []);
  }
}

export { WAIT_MS };
