// The settings block, the job-site password screens and the unpair sheet.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { notice, portal, quietView } from "./fixtures.mjs";
import { launch, openPanel } from "./harness.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const base = { lock_code: { ok: null } };

async function openPasswords(panel) {
  await panel.page.getByRole("button", { name: /Job site passwords/ }).click();
  await panel.page.getByRole("heading", { name: "Job site passwords" }).waitFor();
}

describe("settings block", () => {
  test("keep awake, the passwords summary and the pace slider", async () => {
    const panel = await openPanel(browser, {
      view: quietView({ settings: { keep_awake: true, pace_per_hour: 15, auto_mode: true } }),
      replies: { ...base, portal_list: { hold: true } },
    });
    const row = panel.page.getByRole("button", { name: /Job site passwords/ });
    await row.locator(".skeleton").waitFor();
    const saved = { ok: [portal(), portal({ host: "b.wd1.x.com" }), portal({ host: "c.wd1.x.com" })] };
    // The list's polls answer the same until the summary has been read.
    await panel.setReply("portal_list", saved);
    await panel.release("portal_list", saved);
    await panel.waitForText("3 saved");

    const awake = panel.page.getByRole("switch", { name: "Keep the computer awake while the worker runs" });
    assert.equal(await awake.isChecked(), true);
    await awake.click({ force: true });
    assert.deepEqual(await panel.lastArgs("set_keep_awake"), { on: false });

    // 15 is no stop: the slider sits in the middle.
    const slider = panel.page.getByRole("slider", { name: "Pace" });
    assert.equal(await slider.inputValue(), "1");
    assert.equal(await slider.getAttribute("aria-valuetext"), "About 12 per hour, human speed");
    await slider.focus();
    await panel.page.keyboard.press("ArrowRight");
    assert.deepEqual(await panel.lastArgs("set_pace"), { perHour: 20 });
    await panel.push(quietView({ settings: { keep_awake: false, pace_per_hour: 6, auto_mode: true } }));
    await panel.waitForText("About 6 per hour, slow and careful");

    // The list polls every four seconds: the next answer has a failure.
    await panel.setReply("portal_list", {
      ok: [portal(), portal({ host: "b.wd1.x.com", status: "failed", reason: "locked" }), portal({ host: "c.wd1.x.com", status: "never" })],
    });
    await panel.waitForText("1 failed");
    await panel.close();
  });
});

describe("passwords screen", () => {
  test("rows show status, failure help and where a password came from", async () => {
    const rows = [
      portal({ host: "acme-corp_jobs.wd1.myworkdayjobs.com", status: "ok" }),
      portal({ host: "globex.wd5.myworkdayjobs.com", status: "failed", reason: "wrong_password" }),
      portal({ host: "hooli.wd3.myworkdayjobs.com", status: "failed", reason: "captcha" }),
      portal({ host: "initech.wd1.myworkdayjobs.com", status: "never", source: "phone", updated_at: "2025-03-14T08:30:00Z" }),
      portal({ host: "umbrella.wd1.myworkdayjobs.com", status: "signing_in" }),
    ];
    const panel = await openPanel(browser, {
      view: quietView(),
      clock: true,
      replies: { ...base, portal_list: { ok: rows }, notices_list: { ok: [] }, portal_retry: { hold: true } },
    });
    await openPasswords(panel);
    await panel.waitForText("Acme Corp Jobs");
    await panel.waitForText("Signed in");
    await panel.waitForText("The site said the password is wrong.");
    await panel.waitForText("The site wants a human check. Sign in there once, then try again.");
    await panel.waitForText("Added from your phone 2h ago");
    await panel.waitForText("Signing in…");
    await panel.screenshot("passwords");

    const hooli = panel.page.locator(".password-row", { hasText: "Hooli" });
    await hooli.getByRole("button", { name: "Open the site" }).click();
    assert.deepEqual(await panel.lastArgs("open_external"), { url: "https://hooli.wd3.myworkdayjobs.com" });
    await hooli.getByRole("button", { name: "Try again" }).click();
    await hooli.getByRole("button", { name: "Trying…" }).waitFor();
    assert.deepEqual(await panel.lastArgs("portal_retry"), { host: "hooli.wd3.myworkdayjobs.com" });
    const before = (await panel.calls("portal_list")).length;
    await panel.release("portal_retry", { ok: null });
    await panel.waitForCalls("portal_list", before + 1);
    await hooli.getByRole("button", { name: "Try again" }).waitFor();

    const globex = panel.page.locator(".password-row", { hasText: "Globex" });
    await globex.getByRole("button", { name: "Update password" }).click();
    await panel.waitForText("Type the new password you use on Globex's job site.");
    assert.equal(await panel.page.getByLabel("Locked").count(), 1);
    assert.equal(await panel.page.getByPlaceholder("Password").evaluate((i) => i === document.activeElement), true);
    await panel.page.getByRole("button", { name: "Back" }).click();
    await panel.page.getByRole("heading", { name: "Job site passwords" }).waitFor();
    await panel.close();
  });

  test("a revealed password counts down and hides itself", async () => {
    const panel = await openPanel(browser, {
      view: quietView(),
      clock: true,
      replies: {
        ...base,
        portal_list: { ok: [portal()] },
        notices_list: { ok: [] },
        portal_reveal: [{ ok: { code: "cancelled" } }, { ok: { code: "unavailable" } }, { err: "E_INTERNAL" }, { ok: { password: "hunter2 hunter2" } }],
      },
    });
    await openPasswords(panel);
    await panel.pauseClock();
    await panel.page.clock.runFor(300);
    const reveal = async () => {
      await panel.page.getByRole("button", { name: "Options for Acme Corp Jobs" }).click();
      await panel.page.getByRole("menuitem", { name: "Show password" }).click();
      await panel.page.clock.runFor(50);
    };
    await reveal();
    await panel.waitForCalls("portal_reveal", 1);
    assert.equal(await panel.page.locator(".password-row .error-line").count(), 0, "a cancel shows nothing");
    await reveal();
    await panel.waitForText("Couldn't ask for your unlock. Try again.");
    await reveal();
    await panel.waitForText("Couldn't show it. Try again.");
    await reveal();
    const shown = panel.page.getByRole("textbox", { name: "Password for Acme Corp Jobs" });
    assert.equal(await shown.inputValue(), "hunter2 hunter2");
    await panel.waitForText("Hides in 30 seconds");
    assert.equal(await panel.page.locator(".password-row .error-line").count(), 0, "a new try clears the error");
    // A second reveal while one shows asks nothing.
    await reveal();
    assert.equal((await panel.calls("portal_reveal")).length, 4);
    await panel.page.getByRole("button", { name: "Copy" }).click();
    await panel.waitForText("Copied");
    await panel.page.clock.runFor(29_000);
    await panel.waitForText("Hides in 1 second");
    await panel.page.clock.runFor(1000);
    await shown.waitFor({ state: "detached" });
    await panel.close();
  });

  test("a long password shows on one line with its spaces; long hosts and usernames wrap, never cut", async () => {
    const password = "correct horse battery staple and more words";
    const host = "northwind-traders-global-careers_experienced-professionals.wd103.myworkdayjobs.com";
    const username = "jordan.lee.applications+workday-northwind@example-mail.com";
    const panel = await openPanel(browser, {
      view: quietView(),
      replies: { ...base, portal_list: { ok: [portal({ host, username })] }, notices_list: { ok: [] }, portal_reveal: { ok: { password } } },
    });
    await openPasswords(panel);
    const name = "Northwind Traders Global Careers";
    await panel.page.getByRole("button", { name: `Options for ${name}` }).click();
    await panel.page.getByRole("menuitem", { name: "Show password" }).click();
    const shown = panel.page.locator(".revealed-password");
    await shown.waitFor();
    const look = await shown.evaluate((element) => ({
      text: "value" in element ? element.value : element.textContent,
      height: element.getBoundingClientRect().height,
      fontSize: parseFloat(getComputedStyle(element).fontSize),
    }));
    assert.equal(look.text, password);
    assert.ok(look.height < look.fontSize * 2.8, `the password takes ${look.height}px: more than one line`);
    await panel.screenshot("password-revealed");

    // Nothing of the host or the username is hidden: no clipped or scrolled-away text.
    const cut = (locator) => locator.evaluateAll((elements) => elements.filter((e) => e.scrollWidth > e.clientWidth + 1).map((e) => e.textContent));
    const row = panel.page.locator(".password-row");
    assert.deepEqual(await cut(row.locator("p")), []);
    assert.deepEqual(await cut(panel.page.locator(".sub-scroll")), []);
    assert.equal(await panel.page.getByText(host, { exact: true }).count(), 1);

    await panel.page.getByRole("button", { name: `Options for ${name}` }).click();
    await panel.page.getByRole("menuitem", { name: "Update password" }).click();
    await panel.page.getByRole("heading", { name: "Update password" }).waitFor();
    assert.deepEqual(await cut(panel.page.locator(".fixed-host, .sub-scroll")), []);
    await panel.close();
  });

  test("remove asks first, then refreshes the list", async () => {
    const panel = await openPanel(browser, {
      view: quietView(),
      clock: true,
      replies: { ...base, portal_list: { ok: [portal()] }, notices_list: { ok: [] }, portal_remove: { hold: true } },
    });
    await openPasswords(panel);
    // The list's own four-second poll stays still: only the refresh after the removal may empty it.
    await panel.pauseClock();
    await panel.page.getByRole("button", { name: "Options for Acme Corp Jobs" }).click();
    await panel.page.getByRole("menuitem", { name: "Remove" }).click();
    await panel.waitForText("Remove the Acme Corp Jobs password?");
    await panel.waitForText(
      "Your account on the Acme Corp Jobs site stays. Ombrel will ask you for the password next time it needs it.",
    );
    await panel.setReply("portal_list", { ok: [] });
    await panel.page.locator(".confirming").getByRole("button", { name: "Remove" }).click();
    assert.equal(await panel.page.locator(".confirming").getByRole("button", { name: "Cancel" }).isDisabled(), true);
    await panel.release("portal_remove", { ok: null });
    await panel.waitForText("No job site passwords yet");
    await panel.waitForText("When a job needs you to sign in, Ombrel will ask you here.");
    assert.deepEqual(await panel.lastArgs("portal_remove"), { host: "acme-corp_jobs.wd1.myworkdayjobs.com" });
    await panel.screenshot("passwords-empty");
    await panel.close();
  });

  test("a newly saved password from the lockbox shows the toast, but not on the first fetch", async () => {
    const seenBefore = notice({ id: "old", kind: "lockbox_saved", title: "Old password saved" });
    const fresh = notice({ id: "new", kind: "lockbox_saved", title: "Password for Globex saved", detail: "From your phone." });
    const panel = await openPanel(browser, {
      view: quietView({ notices_unread: 1 }),
      clock: true,
      replies: { ...base, portal_list: { ok: [portal()] }, notices_list: { ok: [seenBefore] } },
    });
    await openPasswords(panel);
    await panel.waitForCalls("notices_list");
    await panel.setReply("notices_list", { ok: [fresh, seenBefore] });
    // The toast stays until the clock moves, and the list is asked again only because of the new password.
    await panel.pauseClock();
    const lists = (await panel.calls("portal_list")).length;
    await panel.push(quietView({ notices_unread: 2 }));
    // Lets the page's effects run (they wait for a frame).
    await panel.page.clock.runFor(50);
    await panel.waitForText("Password for Globex saved");
    await panel.waitForText("From your phone.");
    assert.equal(await panel.page.getByText("Old password saved").count(), 0);
    await panel.waitForCalls("portal_list", lists + 1);
    await panel.page.clock.runFor(6000);
    await panel.page.getByText("Password for Globex saved").waitFor({ state: "detached" });
    await panel.close();
  });
});

describe("password form", () => {
  test("validates, marks a link that is not Workday, and saves with the typed values", async () => {
    const panel = await openPanel(browser, {
      view: quietView(),
      replies: {
        ...base,
        portal_list: { ok: [] },
        notices_list: { ok: [] },
        portal_save: [{ ok: { code: "not_workday" } }, { ok: { code: "store_failed" } }, { err: "E_INTERNAL" }, { ok: portal() }],
      },
    });
    await openPasswords(panel);
    await panel.page.getByRole("button", { name: "Add a password" }).click();
    await panel.waitForText("Make the account on the job site yourself first. Ombrel only signs in with it.");
    const host = panel.page.getByPlaceholder("Paste the job link");
    const user = panel.page.getByPlaceholder("The one you made the account with");
    const password = panel.page.getByPlaceholder("Password");
    const save = panel.page.getByRole("button", { name: "Save" });
    assert.equal(await host.evaluate((i) => i === document.activeElement), true);
    await host.fill("   ");
    await user.fill("jordan@example.com");
    await password.fill("  ");
    assert.equal(await save.isDisabled(), true, "a host of spaces only");
    await host.fill("https://example.com/jobs");
    assert.equal(await save.isDisabled(), false, "a password of spaces is taken as typed");
    await password.press("Enter");
    await panel.waitForText("That link isn’t a Workday job site.");
    assert.equal(await host.getAttribute("aria-invalid"), "true");
    await host.fill(" https://acme.wd1.myworkdayjobs.com/en-US/careers/job/1 ");
    assert.equal(await panel.page.getByText("That link isn’t a Workday job site.").count(), 0);
    await save.click();
    await panel.waitForText("Couldn't save to your keyring. Try again.");
    await panel.screenshot("password-form-error");
    await panel.page.getByRole("button", { name: "Try again" }).click();
    await panel.waitForCalls("portal_save", 3);
    await panel.waitForText("Couldn't save to your keyring. Try again.");
    await password.fill("s3cret ");
    await panel.waitForText("Kept in your keyring. Ombrel can't read it.");
    const eye = panel.page.getByRole("button", { name: "Show password" });
    await eye.click();
    assert.equal(await password.getAttribute("type"), "text");
    assert.equal(await panel.page.getByRole("button", { name: "Hide password" }).getAttribute("aria-pressed"), "true");
    await panel.page.getByRole("button", { name: "Save" }).click();
    await panel.page.getByRole("heading", { name: "Job site passwords" }).waitFor();
    assert.deepEqual(await panel.lastArgs("portal_save"), {
      input: {
        link_or_host: "https://acme.wd1.myworkdayjobs.com/en-US/careers/job/1",
        username: "jordan@example.com",
        password: "s3cret ",
        replace: false,
      },
    });
    await panel.close();
  });
});

describe("unpair sheet", () => {
  test("sends the checkbox, stays busy on success, and comes back after a rejection", async () => {
    const panel = await openPanel(browser, {
      view: quietView(),
      replies: { ...base, portal_list: { ok: [] }, unpair_this_computer: [{ err: "E_INTERNAL" }, { hold: true }] },
    });
    await panel.page.getByRole("button", { name: "Unpair this computer" }).click();
    await panel.waitForText("Ombrel stops applying from this computer. Your jobs, answers and receipts stay in your account.");
    await panel.waitForText("Leave it off to keep them in your keyring, ready if you pair again.");
    await panel.screenshot("unpair");
    const unpair = panel.page.getByRole("button", { name: "Unpair", exact: true });
    await unpair.click();
    assert.deepEqual(await panel.lastArgs("unpair_this_computer"), { input: { forget_passwords: false } });
    await unpair.waitFor();
    assert.equal(await unpair.isDisabled(), false);
    await panel.page.getByRole("checkbox", { name: /Also forget my job site passwords/ }).check();
    await unpair.click();
    assert.deepEqual(await panel.lastArgs("unpair_this_computer"), { input: { forget_passwords: true } });
    await panel.page.getByRole("img", { name: "Unpairing" }).waitFor();
    await panel.release("unpair_this_computer", { ok: null });
    assert.equal(await panel.page.getByRole("button", { name: "Cancel" }).isDisabled(), true);
    await panel.push(quietView({ screen: "pairing" }));
    await panel.waitForScreen("pairing");
    await panel.close();
  });
});

describe("a hidden window", () => {
  // The settings block lists the passwords whenever the main panel is expanded; the passwords screen while
  // it is open. Each stops while the window is hidden and asks at once when it is shown again.
  const places = [
    { name: "the settings block", open: (panel) => panel.waitForText("1 saved") },
    {
      name: "the passwords screen",
      open: async (panel) => {
        await openPasswords(panel);
        await panel.waitForText("Signed in");
      },
    },
  ];
  for (const place of places) {
    test(`${place.name} asks for no passwords while hidden, and at once when shown again`, async () => {
      const panel = await openPanel(browser, {
        view: quietView(),
        clock: true,
        replies: { ...base, portal_list: { ok: [portal()] }, notices_list: { ok: [] } },
      });
      await place.open(panel);
      await panel.pauseClock();
      const asked = async () => (await panel.calls("portal_list")).length;
      const shownBefore = await asked();
      await panel.page.clock.runFor(4000);
      assert.ok((await asked()) > shownBefore, "a shown window polls");

      await panel.setShown(false);
      const hidden = await asked();
      await panel.page.clock.runFor(60_000);
      assert.equal(await asked(), hidden, "a hidden window asks nothing");

      // The clock stands still: only showing the window can ask.
      await panel.setShown(true);
      await panel.waitForCalls("portal_list", hidden + 1);
      assert.equal(await asked(), hidden + 1);
      await panel.page.clock.runFor(4000);
      assert.equal(await asked(), hidden + 2, "polling goes on once shown");
      await panel.close();
    });
  }

  test("a revealed password is not counted down while hidden, yet goes at its deadline", async () => {
    const panel = await openPanel(browser, {
      view: quietView(),
      clock: true,
      replies: { ...base, portal_list: { ok: [portal()] }, notices_list: { ok: [] }, portal_reveal: { ok: { password: "hunter2" } } },
    });
    await openPasswords(panel);
    await panel.pauseClock();
    await panel.page.clock.runFor(300);
    await panel.page.getByRole("button", { name: "Options for Acme Corp Jobs" }).click();
    await panel.page.getByRole("menuitem", { name: "Show password" }).click();
    await panel.waitForText("Hides in 30 seconds");
    await panel.page.clock.runFor(2000);
    await panel.waitForText("Hides in 28 seconds");

    await panel.setShown(false);
    await panel.page.clock.runFor(5000);
    assert.equal(await panel.page.getByText("Hides in 28 seconds", { exact: true }).count(), 1, "nothing redrawn while hidden");
    await panel.setShown(true);
    await panel.waitForText("Hides in 23 seconds");

    await panel.setShown(false);
    // To the deadline, and past the frame after it, where the page's effects run.
    await panel.page.clock.runFor(23_000);
    await panel.page.clock.runFor(50);
    await panel.page.getByRole("textbox", { name: "Password for Acme Corp Jobs" }).waitFor({ state: "detached" });
    await panel.close();
  });
});
