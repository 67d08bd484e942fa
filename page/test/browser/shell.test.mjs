// The page shell: which screen shows, the pushed view, the local tab choice, height reporting, the crash
// and error screens, and the lock code's polling.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { fullView, pairingView, quietView } from "./fixtures.mjs";
import { launch, openPanel } from "./harness.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

describe("the root", () => {
  test("shows the screen the view names, with no error under the page's security policy", async () => {
    const cases = [
      { view: pairingView(), screen: "pairing" },
      { view: quietView({ screen: "onboarding" }), screen: "onboarding" },
      {
        view: quietView({
          screen: "setup",
          setup: { headline: "Setting up Ombrel", body: "Downloading", percent: 40, error_code: null, busy: true },
        }),
        screen: "setup",
      },
      // A setup screen without its card falls through to the main panel.
      { view: quietView({ screen: "setup", setup: null }), screen: "panel" },
      { view: quietView(), screen: "panel" },
    ];
    for (const { view, screen } of cases) {
      const panel = await openPanel(browser, { view });
      await panel.waitForScreen(screen);
      const fontsLoaded = await panel.page.evaluate(async () => {
        await document.fonts.ready;
        return document.fonts.check("14px 'Onest Variable'");
      });
      assert.equal(fontsLoaded, true, "the page's own font is served");
      panel.assertClean();
      await panel.close();
    }
  });

  test("each push replaces the view; a chosen tab holds until a push confirms it", async () => {
    const panel = await openPanel(browser, { view: quietView({ active_tab: "queue" }) });
    await panel.waitForText("Waiting for jobs. Pick some on your phone.");
    await panel.page.getByRole("tab", { name: "Skipped" }).click();
    assert.deepEqual(await panel.lastArgs("set_tab"), { tab: "skipped" });
    const selected = () => panel.page.locator('[role="tab"][aria-selected="true"]').innerText();
    assert.equal(await selected(), "Skipped");

    // A push naming another tab keeps the page's choice; one naming the chosen tab drops the choice.
    await panel.push(quietView({ active_tab: "queue", headline: "Worker is paused" }));
    await panel.waitForText("Worker is paused");
    assert.equal(await selected(), "Skipped");
    await panel.push(quietView({ active_tab: "skipped" }));
    await panel.push(quietView({ active_tab: "today" }));
    await panel.page.locator('[role="tab"][aria-selected="true"]', { hasText: "Journey" }).waitFor();
    await panel.close();
  });

  test("a push that comes before the first state's answer is kept over that older answer", async () => {
    const panel = await openPanel(browser, { view: quietView(), replies: { get_state: { hold: true } } });
    await panel.push(quietView({ headline: "Worker is paused" }));
    await panel.waitForText("Worker is paused");
    await panel.release("get_state", { ok: quietView() });
    await panel.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    assert.equal(await panel.page.getByText("Worker is paused").count(), 1);
    await panel.close();
  });

  test("reports its height when it changes by more than a pixel, and metrics 350 ms after a remeasure", async () => {
    const panel = await openPanel(browser, { view: quietView(), clock: true });
    await panel.pauseClock();
    await panel.page.clock.runFor(200);
    const [first] = await panel.waitForCalls("set_panel_height");
    const height = first.args.height;
    assert.ok(height > 200 && height <= 640, `height ${height}`);
    const box = panel.page.locator(".screen");
    const grow = async (extra) => {
      await box.evaluate((element, px) => {
        element.style.minHeight = `${px}px`;
      }, height + extra);
      await panel.page.clock.runFor(50);
    };
    await grow(1);
    await grow(0);
    assert.equal((await panel.calls("set_panel_height")).length, 1, "a 1-pixel change is not reported");
    await grow(2);
    const calls = await panel.waitForCalls("set_panel_height", 2);
    assert.equal(calls[1].args.height, height + 2);

    await panel.event("panel-remeasure");
    await panel.page.clock.runFor(349);
    assert.equal((await panel.calls("report_panel_metrics")).length, 0);
    await panel.page.clock.runFor(2);
    const [metrics] = await panel.waitForCalls("report_panel_metrics");
    assert.deepEqual(metrics.args, { innerWidth: 360, innerHeight: 640, devicePixelRatio: 2 });
    await panel.close();
  });
});

// Keeps what the page puts on the clipboard: the browser's clipboard is one for every tab of the suite, and
// another file's test may copy something of its own before this one reads it back.
function recordClipboardWrites() {
  const write = navigator.clipboard.writeText.bind(navigator.clipboard);
  window.__copied = [];
  navigator.clipboard.writeText = async (text) => {
    await write(text);
    window.__copied.push(text);
  };
}

describe("report screens", () => {
  test("a crash record shows the crash screen over any view; Not now brings the screen back", async () => {
    const panel = await openPanel(browser, {
      view: pairingView(),
      clock: true,
      replies: {
        get_last_crash: { hold: true },
        send_last_crash_report: [{ err: "E_UNREACHABLE" }, { ok: null }],
      },
      init: recordClipboardWrites,
    });
    await panel.waitForScreen("pairing");
    await panel.release("get_last_crash", { ok: { at: "2025-03-13T20:00:00Z", message: "engine died" } });
    await panel.waitForScreen("crash");
    await panel.waitForText("Welcome back");
    await panel.waitForText("Ombrel closed by itself last time you used it.");

    const send = panel.page.getByRole("button", { name: "Send to Ombrel" });
    await send.click();
    await panel.waitForText("Could not send it just now. You can try again.");
    await send.click();
    await panel.waitForText("Sent. Thanks for letting us know.");
    assert.equal(await panel.page.getByRole("button", { name: "Sent" }).isDisabled(), true);

    // "Copied" shows for two seconds: the clock stays still while the test looks for it.
    await panel.pauseClock();
    await panel.page.getByRole("button", { name: "Copy details" }).click();
    await panel.waitForText("Copied");
    const copied = await panel.page.evaluate(() => window.__copied.at(-1));
    assert.equal(copied, JSON.stringify({ at: "2025-03-13T20:00:00Z", message: "engine died" }, null, 2));
    await panel.screenshot("crash");

    await panel.page.getByRole("button", { name: "Not now" }).click();
    await panel.waitForScreen("pairing");
    await panel.waitForCalls("dismiss_last_crash");
    await panel.close();
  });

  test("the report screens' secondary buttons share a line, none left alone on one", async () => {
    const crash = await openPanel(browser, { view: quietView(), replies: { get_last_crash: { ok: { message: "engine died" } } } });
    const error = await openPanel(browser, { view: quietView(), replies: { open_external: { err: "refused" } } });
    await error.page.getByRole("button", { name: "Open app.ombrel.com" }).click();
    for (const [panel, dismiss] of [[crash, "Not now"], [error, "Close"]]) {
      await panel.waitForScreen(dismiss === "Close" ? "error" : "crash");
      const top = (name) => panel.page.getByRole("button", { name, exact: true }).evaluate((b) => b.getBoundingClientRect().top);
      assert.equal(await top(dismiss), await top("Copy details"), `${dismiss} sits on a line of its own`);
      await panel.close();
    }
  });

  test("a rejection nobody handles shows the error screen, which sends its message and closes", async () => {
    const panel = await openPanel(browser, {
      view: quietView(),
      replies: { open_external: { err: "refused: not a Ombrel URL" } },
    });
    await panel.page.getByRole("button", { name: "Open app.ombrel.com" }).click();
    await panel.waitForScreen("error");
    await panel.waitForText("Something went wrong");
    await panel.waitForText("This part of Ombrel hit a snag. Closing and reopening the panel usually fixes it.");
    await panel.page.getByRole("button", { name: "Send to Ombrel" }).click();
    assert.deepEqual(await panel.lastArgs("send_crash_report"), {
      message: "refused: not a Ombrel URL",
      stack: null,
    });
    await panel.screenshot("error");
    await panel.page.getByRole("button", { name: "Close" }).click();
    await panel.waitForScreen("panel");
    await panel.close();
  });

  test("a resize observer's spilled notifications are no error, and a later error still shows", async () => {
    const panel = await openPanel(browser, { view: quietView() });
    await panel.waitForScreen("panel");
    const notices = await panel.page.evaluate(async () => {
      let seen = 0;
      window.addEventListener("error", (event) => {
        if (event.message.includes("ResizeObserver loop")) seen += 1;
      });
      const box = document.createElement("div");
      document.body.append(box);
      let width = 10;
      // Each notification resizes what it observes: the rest spill into the next frame.
      const observer = new ResizeObserver(() => {
        width += 1;
        box.style.width = `${width}px`;
      });
      observer.observe(box);
      for (let frame = 0; frame < 5; frame += 1) await new Promise((resolve) => requestAnimationFrame(resolve));
      observer.disconnect();
      box.remove();
      return seen;
    });
    assert.ok(notices > 0, "the browser reported no spilled notifications");
    assert.equal(await panel.page.locator('[data-screen="error"]').count(), 0);
    await panel.page.evaluate(() => setTimeout(() => {
      throw new Error("boom after the notice");
    }));
    await panel.waitForScreen("error");
    await panel.close();
  });

  test("a script error carries its stack into the report", async () => {
    const panel = await openPanel(browser, { view: quietView() });
    await panel.waitForScreen("panel");
    await panel.page.evaluate(() => setTimeout(() => {
      throw new Error("boom in a handler");
    }));
    await panel.waitForScreen("error");
    await panel.page.getByRole("button", { name: "Send to Ombrel" }).click();
    const args = await panel.lastArgs("send_crash_report");
    assert.equal(args.message, "Uncaught Error: boom in a handler");
    assert.match(args.stack, /boom in a handler/);
    await panel.close();
  });
});

describe("the lock code", () => {
  test("asks again every 2 s while it is not ready, and stops after 8 answers", async () => {
    const panel = await openPanel(browser, {
      view: fullView({ current: null }),
      clock: true,
      replies: { lock_code: { ok: null }, portal_list: { ok: [] } },
    });
    await panel.pauseClock();
    await panel.page.clock.runFor(300);
    const row = panel.page.locator(".settings .lock-code-row");
    await panel.text(row.getByText("Not ready yet"));
    for (let i = 0; i < 10; i += 1) await panel.page.clock.runFor(2000);
    // The settings row and the just-paired card's element each ask on their own: 8 times each.
    assert.equal((await panel.calls("lock_code")).length, 16);
    assert.equal(await panel.text(row.locator(".lock-code")), "Not ready yet");
    await panel.close();
  });

  test("shows the code once it comes and stops asking", async () => {
    // The settings row and the just-paired card's element take turns with the answers: each gets its
    // code at its fifth try.
    const nulls = Array.from({ length: 8 }, () => ({ ok: null }));
    const panel = await openPanel(browser, {
      view: fullView({ current: null }),
      clock: true,
      replies: { lock_code: [...nulls, { ok: { code: "7KQ2-M9XD-4RTP" } }], portal_list: { ok: [] } },
    });
    await panel.pauseClock();
    for (let i = 0; i < 8; i += 1) await panel.page.clock.runFor(2000);
    const code = panel.page.locator(".settings").getByRole("img", { name: "Lock code 7KQ2 M9XD 4RTP" });
    assert.equal(await panel.text(code), "7KQ2-M9XD-4RTP");
    assert.equal((await panel.calls("lock_code")).length, 10);
    await panel.close();
  });
});
