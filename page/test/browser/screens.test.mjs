// The screens before the main panel: browser set-up, pairing and onboarding.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { pairingView, quietView } from "./fixtures.mjs";
import { launch, openPanel } from "./harness.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// The families of the system's fonts (not the page's own faces) that drew the text of the nodes `selector` finds.
async function systemFontsUsed(page, selector) {
  const client = await page.context().newCDPSession(page);
  await client.send("DOM.enable");
  await client.send("CSS.enable");
  const { root } = await client.send("DOM.getDocument", { depth: -1 });
  const { nodeIds } = await client.send("DOM.querySelectorAll", { nodeId: root.nodeId, selector });
  const families = new Set();
  for (const nodeId of nodeIds) {
    const { fonts } = await client.send("CSS.getPlatformFontsForNode", { nodeId });
    for (const font of fonts) if (!font.isCustomFont) families.add(font.familyName);
  }
  await client.detach();
  return [...families].sort();
}

const setupView = (setup) =>
  quietView({
    screen: "setup",
    setup: { headline: "Setting up Ombrel", body: "", percent: null, error_code: null, busy: true, ...setup },
  });

describe("setup screen", () => {
  test("fills its bar to the percent; an absent percent leaves it empty", async () => {
    const panel = await openPanel(browser, { view: setupView({ body: "Ombrel needs a browser of its own." }) });
    const bar = panel.page.getByRole("progressbar");
    await panel.waitForText("It is downloaded once and kept between updates.");
    assert.equal(await bar.getAttribute("aria-valuenow"), "0");
    await panel.push(
      setupView({ body: "Downloading the browser Ombrel uses to apply · 99%", percent: 99 }),
    );
    await panel.waitForText("Downloading the browser Ombrel uses to apply · 99%");
    assert.equal(await bar.getAttribute("aria-valuenow"), "99");
    await panel.screenshot("setup-downloading");
    await panel.close();
  });

  test("a failed download offers Try again, which waits for the next card while busy", async () => {
    const failed = setupView({
      headline: "Could not download the browser",
      body: "There is not enough room on this disk. Free up about 400 MB, then try again.",
      error_code: "E_SETUP_DISK_FULL",
      busy: false,
    });
    const panel = await openPanel(browser, { view: failed });
    await panel.waitForText("Nothing else on this computer is affected.");
    assert.equal(await panel.page.getByRole("progressbar").count(), 0);
    const line = panel.alerts();
    assert.equal(await panel.text(line), failed.setup.body);
    await panel.screenshot("setup-failed");
    await panel.page.getByRole("button", { name: "Try again" }).click();
    await panel.waitForCalls("retry_setup");
    await panel.push({ ...failed, setup: { ...failed.setup, busy: true } });
    const busy = panel.page.locator(".button.primary");
    await panel.page.getByRole("img", { name: "Trying again" }).waitFor();
    assert.equal(await busy.isDisabled(), true);
    await panel.close();
  });
});

describe("pairing screen", () => {
  const box = (panel, n) => panel.page.getByLabel(`Pairing code digit ${n} of 6`);
  const digits = (panel) =>
    panel.page.locator(".code-box").evaluateAll((inputs) => inputs.map((input) => input.value).join(""));

  test("typing moves along the boxes, drops non-digits, and Pair sends the six digits", async () => {
    const panel = await openPanel(browser, { view: pairingView(), replies: { lock_code: { ok: null } } });
    await panel.waitForScreen("pairing");
    assert.equal(await box(panel, 1).evaluate((input) => input === document.activeElement), true);
    const pair = panel.page.getByRole("button", { name: "Pair", exact: true });
    await panel.page.keyboard.type("12a3-45");
    assert.equal(await digits(panel), "12345");
    assert.equal(await pair.isDisabled(), true);
    // Backspace in an empty box empties the one before it and moves there.
    await panel.page.keyboard.press("Backspace");
    assert.equal(await digits(panel), "1234");
    assert.equal(await box(panel, 5).evaluate((input) => input === document.activeElement), true);
    await panel.page.keyboard.type("567");
    assert.equal(await digits(panel), "123457");
    assert.equal(await box(panel, 6).evaluate((input) => input === document.activeElement), true);
    await panel.screenshot("pairing");
    await pair.click();
    assert.deepEqual(await panel.lastArgs("pair"), { code: "123457" });
    assert.equal(await panel.page.evaluate(() => sessionStorage.getItem("ombrel.justPaired")), "1");
    await panel.close();
  });

  test("pasting fills the boxes from the first with at most six digits", async () => {
    const panel = await openPanel(browser, { view: pairingView() });
    const paste = (n, text) =>
      box(panel, n).evaluate((input, pasted) => {
        const data = new DataTransfer();
        data.setData("text", pasted);
        input.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
      }, text);
    await paste(3, " 12-34 56 7");
    assert.equal(await digits(panel), "123456");
    assert.equal(await box(panel, 6).evaluate((input) => input === document.activeElement), true);
    await paste(5, "9 8");
    assert.equal(await digits(panel), "98");
    assert.equal(await box(panel, 2).evaluate((input) => input === document.activeElement), true);
    await panel.close();
  });

  test("each error code shows its line until the digits are edited", async () => {
    const lines = {
      E_PAIRING_INVALID: "That code did not match. Codes expire after 10 minutes.",
      E_DEVICE_LIMIT: "This account already has a worker. Unpair the other one first.",
      E_RATE_LIMIT: "Too many tries. Wait fifteen minutes and try again.",
      E_DEVICE_TOKEN_INVALID: "This computer was unpaired. Enter a new code to pair it again.",
      E_ENGINE_UNAVAILABLE: "Pairing worked, but the browser engine did not start.",
      E_KEYCHAIN: "Could not save the pairing to this computer's keyring. Try again.",
      E_UNREACHABLE: "Could not reach Ombrel. Check your connection and try again.",
    };
    const panel = await openPanel(browser, { view: pairingView() });
    for (const [code, line] of Object.entries(lines)) {
      await panel.push(pairingView({ pairing: { submitting: false, error_code: code } }));
      assert.equal(await panel.text(panel.alerts()), line, code);
    }
    await panel.screenshot("pairing-error");
    // An edit hides the line, even though the view still carries the code.
    await box(panel, 1).focus();
    await panel.page.keyboard.type("4");
    await panel.push(pairingView({ pairing: { submitting: false, error_code: "E_UNREACHABLE" } }));
    assert.equal(await panel.alerts().count(), 0);
    await panel.page.keyboard.type("44444");
    // Submitting disables the boxes and shows the spinner; the next error shows again.
    await panel.page.getByRole("button", { name: "Pair", exact: true }).click();
    await panel.push(pairingView({ pairing: { submitting: true, error_code: null } }));
    await panel.page.getByRole("img", { name: "Pairing" }).waitFor();
    assert.equal(await box(panel, 1).isDisabled(), true);
    await panel.push(pairingView({ pairing: { submitting: false, error_code: "E_RATE_LIMIT" } }));
    await panel.waitForText(lines.E_RATE_LIMIT);
    await panel.close();
  });

  test("after a refused code the next one is typed afresh from the first box; a paste still fills all six", async () => {
    const panel = await openPanel(browser, { view: pairingView(), replies: { lock_code: { ok: null } } });
    await panel.waitForScreen("pairing");
    const focused = () => panel.page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? "none");
    const refuse = async () => {
      await panel.push(pairingView({ pairing: { submitting: true, error_code: null } }));
      await panel.page.getByRole("img", { name: "Pairing" }).waitFor();
      await panel.push(pairingView({ pairing: { submitting: false, error_code: "E_PAIRING_INVALID" } }));
      await panel.waitForText("That code did not match. Codes expire after 10 minutes.");
    };

    await panel.page.keyboard.type("123456");
    await panel.page.keyboard.press("Enter");
    assert.deepEqual(await panel.lastArgs("pair"), { code: "123456" });
    await refuse();
    // The boxes start over, empty, with the focus in the first; the line stays until a digit is typed.
    await panel.page.waitForFunction(() => [...document.querySelectorAll(".code-box")].every((input) => input.value === ""));
    assert.equal(await focused(), "Pairing code digit 1 of 6");
    await panel.page.keyboard.type("9");
    assert.equal(await panel.alerts().count(), 0);
    await panel.page.keyboard.type("87654");
    assert.equal(await digits(panel), "987654");
    await panel.page.keyboard.press("Enter");
    await panel.waitForCalls("pair", 2);
    assert.deepEqual(await panel.lastArgs("pair"), { code: "987654" });

    // The boxes keep the focus while the worker tries (they take no typing then), and a code pasted
    // after the next refusal, into any box, fills all six.
    await panel.push(pairingView({ pairing: { submitting: true, error_code: null } }));
    await panel.page.getByRole("img", { name: "Pairing" }).waitFor();
    assert.equal(await focused(), "Pairing code digit 6 of 6");
    await panel.page.keyboard.type("1");
    assert.equal(await digits(panel), "987654");
    await panel.push(pairingView({ pairing: { submitting: false, error_code: "E_PAIRING_INVALID" } }));
    await panel.waitForText("That code did not match. Codes expire after 10 minutes.");
    await box(panel, 4).evaluate((input) => {
      const data = new DataTransfer();
      data.setData("text", "246 810");
      input.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    });
    assert.equal(await digits(panel), "246810");
    // A push that repeats the same refusal (the worker pushes every second) leaves the boxes alone.
    await panel.push(pairingView({ pairing: { submitting: false, error_code: "E_PAIRING_INVALID" } }));
    assert.equal(await digits(panel), "246810");
    await panel.close();
  });

  test("a failure that is not a refusal keeps the typed code for pressing Pair again", async () => {
    const panel = await openPanel(browser, { view: pairingView(), replies: { lock_code: { ok: null } } });
    await panel.waitForScreen("pairing");
    const pair = panel.page.getByRole("button", { name: "Pair", exact: true });
    await panel.page.keyboard.type("123456");
    // With and without the worker's "submitting" view between the press and the failure.
    const failures = [
      ["E_UNREACHABLE", "Could not reach Ombrel. Check your connection and try again.", true],
      ["E_INTERNAL", "Could not reach Ombrel. Check your connection and try again.", false],
      ["E_RATE_LIMIT", "Too many tries. Wait fifteen minutes and try again.", true],
      ["E_KEYCHAIN", "Could not save the pairing to this computer's keyring. Try again.", false],
      ["E_ENGINE_UNAVAILABLE", "Pairing worked, but the browser engine did not start.", true],
    ];
    for (const [index, [code, line, submitting]] of failures.entries()) {
      await pair.focus();
      await panel.page.keyboard.press("Enter");
      await panel.waitForCalls("pair", index + 1);
      assert.deepEqual(await panel.lastArgs("pair"), { code: "123456" }, code);
      if (submitting) {
        await panel.push(pairingView({ pairing: { submitting: true, error_code: null } }));
        await panel.page.getByRole("img", { name: "Pairing" }).waitFor();
      }
      await panel.push(pairingView({ pairing: { submitting: false, error_code: code } }));
      await panel.waitForText(line);
      await pair.waitFor();
      assert.equal(await digits(panel), "123456", code);
      assert.equal(await pair.isEnabled(), true, code);
      assert.equal(await pair.evaluate((button) => button === document.activeElement), true, `${code}: Pair keeps the focus`);
    }
    await panel.close();
  });

  test("each refusal empties the boxes, also two alike in a row with no submitting view between", async () => {
    const panel = await openPanel(browser, { view: pairingView(), replies: { lock_code: { ok: null } } });
    await panel.waitForScreen("pairing");
    const refused = pairingView({ pairing: { submitting: false, error_code: "E_PAIRING_INVALID" } });
    for (const [attempt, code] of ["123456", "111111"].entries()) {
      await panel.page.keyboard.type(code);
      await panel.page.keyboard.press("Enter");
      await panel.waitForCalls("pair", attempt + 1);
      assert.deepEqual(await panel.lastArgs("pair"), { code }, `attempt ${attempt + 1}`);
      await panel.push(refused);
      await panel.waitForText("That code did not match. Codes expire after 10 minutes.");
      await panel.page
        .waitForFunction(() => [...document.querySelectorAll(".code-box")].every((input) => input.value === ""))
        .catch(() => assert.fail(`attempt ${attempt + 1} left the boxes holding a code`));
      assert.equal(await box(panel, 1).evaluate((input) => input === document.activeElement), true);
    }
    await panel.close();
  });

  test("asks an unpaired computer's lock code once, and shows no placeholder while it asks", async () => {
    const panel = await openPanel(browser, { view: pairingView(), clock: true, replies: { lock_code: { hold: true } } });
    await panel.waitForScreen("pairing");
    await panel.waitForCalls("lock_code");
    const screen = panel.screen("pairing");
    const height = await screen.evaluate((box) => box.getBoundingClientRect().height);
    assert.equal(await screen.locator(".lock-code-row, .skeleton").count(), 0, "no placeholder while it asks");
    await panel.release("lock_code", { ok: null });
    await panel.pauseClock();
    await panel.page.clock.runFor(20_000);
    assert.equal((await panel.calls("lock_code")).length, 1);
    assert.equal(await screen.locator(".lock-code-row").count(), 0);
    assert.equal(await screen.evaluate((box) => box.getBoundingClientRect().height), height);
    await panel.close();
  });

  test("shows the update card, hides an absent lock code, and links to the web sign-in", async () => {
    const update = { version: "0.2.0", notes: "Faster fills.", downloading: false, ready: false, error_code: null, busy: false };
    const panel = await openPanel(browser, { view: pairingView({ update }), replies: { lock_code: { err: "E_INTERNAL" } } });
    await panel.waitForText("Update ready: version 0.2.0");
    await panel.waitForCalls("lock_code");
    await panel.page.locator(".lock-code-row").waitFor({ state: "detached" });
    await panel.page.getByRole("button", { name: "Sign in with email instead" }).click();
    assert.deepEqual(await panel.lastArgs("open_external"), { url: "https://app.ombrel.com/app/settings#worker" });
    panel.assertClean();
    await panel.close();
  });
});

describe("onboarding screen", () => {
  const items = [
    { label: "Code signature is valid", status: "ok", detail: "This copy is intact.", action_label: null, action_url: null },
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

  test("shows placeholders, then the rows with their glyphs and links; Continue dismisses once", async () => {
    const panel = await openPanel(browser, {
      view: quietView({ screen: "onboarding" }),
      replies: { get_onboarding_checklist: { hold: true } },
    });
    await panel.waitForText("Getting set up");
    const proceed = panel.page.getByRole("button", { name: "Continue" });
    assert.equal(await panel.page.locator(".checklist .skeleton-lines").count(), 5);
    assert.equal(await proceed.isDisabled(), true);
    await panel.release("get_onboarding_checklist", { ok: items });
    await panel.waitForText("Application engine is installed");
    const glyphs = await panel.page.locator(".checklist .glyph").allInnerTexts();
    assert.deepEqual(glyphs, ["✓", "✓", "!", "!", "×"]);
    // Marks are characters: the list draws no vector graphics.
    assert.equal(await panel.page.locator(".checklist svg").count(), 0);
    // Every character of the list is drawn in the page's own faces: one they lack loads a system font,
    // which stays in the web process's memory.
    assert.deepEqual(await systemFontsUsed(panel.page, ".checklist *"), []);
    await panel.screenshot("onboarding");
    await panel.page.getByRole("button", { name: "Get Chrome" }).click();
    assert.deepEqual(await panel.lastArgs("open_external"), { url: "https://www.google.com/chrome/" });
    await proceed.click();
    await panel.waitForCalls("dismiss_onboarding");
    assert.equal(await panel.page.locator(".button.primary").isDisabled(), true);
    // A new view of the same screen does not ask for the list again.
    await panel.push(quietView({ screen: "onboarding", headline: "x" }));
    assert.equal((await panel.calls("get_onboarding_checklist")).length, 1);
    await panel.close();
  });

  test("a row still being checked keeps Continue disabled", async () => {
    const panel = await openPanel(browser, {
      view: quietView({ screen: "onboarding" }),
      replies: { get_onboarding_checklist: { ok: [{ ...items[0], status: "checking" }] } },
    });
    await panel.waitForText("Code signature is valid");
    assert.equal(await panel.page.getByRole("button", { name: "Continue" }).isDisabled(), true);
    await panel.close();
  });
});
