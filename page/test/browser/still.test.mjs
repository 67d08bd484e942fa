// A screen nobody touches once its data is there: no animation, timer or frame loop keeps running on the
// page, since each would wake the web view many times a second while the panel just sits on screen.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { idleReplies, pairingView, quietView } from "./fixtures.mjs";
import { launch, openPanel } from "./harness.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// Runs in the page before its script: keeps count of the timers and animation frames it has asked for
// and not had yet.
function watchTimers() {
  const live = { timeouts: new Set(), intervals: new Set(), frames: new Set() };
  const native = {
    setTimeout: window.setTimeout,
    clearTimeout: window.clearTimeout,
    setInterval: window.setInterval,
    clearInterval: window.clearInterval,
    requestAnimationFrame: window.requestAnimationFrame,
    cancelAnimationFrame: window.cancelAnimationFrame,
  };
  window.setTimeout = (handler, delay, ...rest) => {
    const id = native.setTimeout.call(
      window,
      (...args) => {
        live.timeouts.delete(id);
        if (typeof handler === "function") handler(...args);
      },
      delay,
      ...rest,
    );
    live.timeouts.add(id);
    return id;
  };
  window.clearTimeout = (id) => {
    live.timeouts.delete(id);
    native.clearTimeout.call(window, id);
  };
  window.setInterval = (...args) => {
    const id = native.setInterval.call(window, ...args);
    live.intervals.add(id);
    return id;
  };
  window.clearInterval = (id) => {
    live.intervals.delete(id);
    native.clearInterval.call(window, id);
  };
  window.requestAnimationFrame = (callback) => {
    const id = native.requestAnimationFrame.call(window, (time) => {
      live.frames.delete(id);
      callback(time);
    });
    live.frames.add(id);
    return id;
  };
  window.cancelAnimationFrame = (id) => {
    live.frames.delete(id);
    native.cancelAnimationFrame.call(window, id);
  };
  Object.defineProperty(window, "__pending", {
    value: () => ({ timeouts: live.timeouts.size, intervals: live.intervals.size, frames: live.frames.size }),
  });
}

// What still runs: animations that never end (a finite one ends by itself), and timers and frames asked for.
async function stillRunning(panel) {
  return panel.page.evaluate(() => ({
    endless: document
      .getAnimations()
      .filter((animation) => animation.effect?.getTiming().iterations === Infinity)
      .map((animation) => `${animation.animationName ?? "animation"} on ${animation.effect?.target?.className}`),
    ...window.__pending(),
  }));
}

const STILL = { endless: [], timeouts: 0, intervals: 0, frames: 0 };

// Runs in the page before its script: the page loads in a hidden window, as the worker's panel does.
function loadHidden() {
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
  Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
}

describe("still screens", () => {
  test("the pairing screen once the lock code has settled", async () => {
    const panel = await openPanel(browser, {
      view: pairingView(),
      replies: { lock_code: { ok: null } },
      clock: true,
      init: watchTimers,
    });
    await panel.waitForScreen("pairing");
    // An unpaired computer's lock code is asked for once, and no later.
    await panel.waitForCalls("lock_code");
    await panel.page.clock.runFor(20_000);
    assert.equal((await panel.calls("lock_code")).length, 1);
    assert.equal(await panel.page.locator(".lock-code-row").count(), 0);
    assert.deepEqual(await stillRunning(panel), STILL);
    panel.assertClean();
    await panel.close();
  });

  test("a code box nobody types in rests its caret and keeps the focus; the next key brings the caret back", async () => {
    const panel = await openPanel(browser, {
      view: pairingView(),
      replies: { lock_code: { ok: { code: "ABCD-EFGH-JKLM" } } },
      clock: true,
      init: watchTimers,
    });
    const box = (n) => panel.page.getByLabel(`Pairing code digit ${n} of 6`);
    const focused = (n) => box(n).evaluate((input) => input === document.activeElement);
    // A caret shows (and blinks) only while the page has a selection.
    const hasCaret = () => panel.page.evaluate(() => (document.getSelection()?.rangeCount ?? 0) > 0);
    await panel.waitForText("ABCD-EFGH-JKLM");
    assert.equal(await focused(1), true);
    assert.equal(await hasCaret(), true);
    // The clock has run with real time since the page opened, which on a loaded machine can be seconds:
    // stop it (the rest falls due meanwhile), then start a rest from a key that types nothing.
    await panel.pauseClock();
    assert.equal(await hasCaret(), false);
    assert.equal(await focused(1), true);
    await panel.page.keyboard.press("Shift");
    assert.equal(await hasCaret(), true);
    await panel.page.clock.runFor(9_000);
    assert.equal(await hasCaret(), true, "still blinking before ten seconds");
    await panel.page.clock.runFor(2_000);
    assert.equal(await hasCaret(), false);
    // The focus never falls to the page body: Tab and a screen reader go on from the box.
    assert.equal(await focused(1), true);
    assert.deepEqual(await stillRunning(panel), STILL);
    // The key lands in the box that rested; typing goes on from there.
    await panel.page.keyboard.type("48");
    assert.equal(await box(1).inputValue(), "4");
    assert.equal(await box(2).inputValue(), "8");
    assert.equal(await focused(3), true);
    assert.equal(await hasCaret(), true);
    await panel.page.clock.runFor(11_000);
    assert.equal(await focused(3), true);
    assert.equal(await hasCaret(), false);
    // A resting box keeps its place in the tab order.
    await panel.page.keyboard.press("Shift+Tab");
    assert.equal(await focused(2), true);
    panel.assertClean();
    await panel.close();
  });

  test("the pairing screen with its lock code shown", async () => {
    const panel = await openPanel(browser, {
      view: pairingView(),
      replies: { lock_code: { ok: { code: "ABCD-EFGH-JKLM" } } },
      clock: true,
      init: watchTimers,
    });
    await panel.waitForText("ABCD-EFGH-JKLM");
    // Past the caret's rest.
    await panel.page.clock.runFor(12_000);
    assert.deepEqual(await stillRunning(panel), STILL);
    await panel.close();
  });

  test("the onboarding page once its checklist is there", async () => {
    const items = [
      { label: "Paired with your account", status: "ok", detail: "This computer is paired.", action_label: null, action_url: null },
      { label: "Google Chrome is installed", status: "warn", detail: "Not found.", action_label: null, action_url: null },
    ];
    const panel = await openPanel(browser, {
      view: quietView({ screen: "onboarding" }),
      replies: { get_onboarding_checklist: { ok: items } },
      clock: true,
      init: watchTimers,
    });
    await panel.waitForText("Google Chrome is installed");
    await panel.page.clock.runFor(5_000);
    assert.deepEqual(await stillRunning(panel), STILL);
    panel.assertClean();
    await panel.close();
  });

  // A tray program's panel is hidden most of the time: the main panel, shown or not yet, then asks for
  // nothing and keeps no timer.
  const hiddenCases = [
    { name: "hidden after it was shown", init: watchTimers, hide: (panel) => panel.setShown(false) },
    { name: "loaded in a hidden window", init: [watchTimers, loadHidden], hide: async () => {} },
  ];
  for (const { name, init, hide } of hiddenCases) {
    test(`the main panel ${name}`, async () => {
      const panel = await openPanel(browser, { view: quietView(), replies: idleReplies, clock: true, init });
      await panel.waitForText("None yet");
      await panel.waitForCalls("lock_code");
      await hide(panel);
      const asked = (await panel.calls()).length;
      await panel.page.clock.runFor(60_000);
      assert.deepEqual(await panel.calls().then((calls) => calls.slice(asked)), []);
      assert.deepEqual(await stillRunning(panel), STILL);
      panel.assertClean();
      await panel.close();
    });
  }
});
