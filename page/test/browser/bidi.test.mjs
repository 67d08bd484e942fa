// Names written in another direction than the page's (Arabic, Hebrew): each is set apart where it shows, so
// the words and figures around it keep their order.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { card, notice, portal, quietView, rendition } from "./fixtures.mjs";
import { launch, openPanel } from "./harness.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const ARABIC_COMPANY = "شركة النور";
const HEBREW_COMPANY = "חברת אור";
const ARABIC_ROLE = "مصمم منتجات";

// Where each piece of text shows, left to right, inside the first element the selector finds: the left
// edge of the piece's first character, or null for a piece not shown there.
function leftEdges(panel, selector, pieces, index = 0) {
  return panel.page.locator(selector).nth(index).evaluate((box, wanted) => {
    const texts = [];
    const walker = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) texts.push(node);
    return wanted.map((piece) => {
      for (const node of texts) {
        const at = node.data.indexOf(piece);
        if (at < 0) continue;
        const range = document.createRange();
        range.setStart(node, at);
        range.setEnd(node, at + piece.length);
        return Math.round(range.getBoundingClientRect().left);
      }
      return null;
    });
  }, pieces);
}

describe("reading order", () => {
  const cases = [
    {
      name: "an Arabic company in the held line keeps the countdown after it",
      view: quietView({
        held: { line: `${ARABIC_COMPANY} · 19:49 left`, urgent: false, awaiting_code: false, company: ARABIC_COMPANY },
      }),
      selector: ".held-line",
      text: `${ARABIC_COMPANY} · 19:49 left`,
      order: [ARABIC_COMPANY, "19:49", "left"],
    },
    {
      name: "a Hebrew company in an urgent held line",
      view: quietView({
        held: { line: `${HEBREW_COMPANY} · 02:05 left`, urgent: true, awaiting_code: false, company: HEBREW_COMPANY },
      }),
      selector: ".held-line",
      text: `${HEBREW_COMPANY} · 02:05 left`,
      order: [HEBREW_COMPANY, "02:05", "left"],
    },
    {
      name: "an Arabic role and company in a needs-you row stay role first",
      view: quietView({
        active_tab: "needs_you",
        needs_you: { rows: [card({ role: ARABIC_ROLE, company: ARABIC_COMPANY })], count: 1, offline: false, loading: false },
      }),
      selector: ".needs-you-row .row-title",
      text: `${ARABIC_ROLE} · ${ARABIC_COMPANY}`,
      order: [ARABIC_ROLE, "·", ARABIC_COMPANY],
    },
  ];
  for (const { name, view, selector, text, order } of cases) {
    test(name, async () => {
      const panel = await openPanel(browser, { view, replies: { lock_code: { ok: null } } });
      const line = panel.page.locator(selector).first();
      await line.waitFor();
      await panel.page.evaluate(() => document.fonts.ready);
      // The text itself is the worker's, as written.
      assert.equal((await line.textContent()).replace(/\s+/g, " ").trim(), text);
      assertOrder(await leftEdges(panel, selector, order), order);
      panel.assertClean();
      await panel.close();
    });
  }

  test("a held line without its company apart, or waiting for a code, shows as written", async () => {
    for (const held of [
      { line: "Acme · 04:07 left", urgent: false, awaiting_code: false },
      { line: "Acme · 04:07 left", urgent: false, awaiting_code: false, company: "Initech" },
      { line: "Waiting for the code from your phone · 01:40", urgent: true, awaiting_code: true, company: null },
    ]) {
      const panel = await openPanel(browser, { view: quietView({ held }), replies: { lock_code: { ok: null } } });
      const line = panel.page.locator(".held-line");
      await line.waitFor();
      assert.equal(await line.textContent(), held.line);
      assert.equal(await line.locator("bdi").count(), 0, JSON.stringify(held));
      await panel.close();
    }
  });

  test("a notice that begins with a name still reads as the sentence it is", async () => {
    const rows = [
      notice({
        id: "00000000-0000-4000-8000-000000000011",
        title: "Receipt didn't go through",
        detail: `${ARABIC_COMPANY} refused the receipt 3 times. It's parked so you can look.`,
        names: [ARABIC_COMPANY],
      }),
      notice({
        id: "00000000-0000-4000-8000-000000000012",
        title: "That posting is closed. Nothing to do.",
        detail: `${ARABIC_ROLE} at ${HEBREW_COMPANY}`,
        names: [ARABIC_ROLE, HEBREW_COMPANY],
      }),
    ];
    const panel = await openPanel(browser, {
      view: quietView({ notices_unread: 2 }),
      replies: { lock_code: { ok: null }, notices_list: { ok: rows } },
    });
    await panel.page.getByRole("button", { name: /^Notifications/ }).click();
    await panel.waitForText(rows[1].title);
    await panel.page.evaluate(() => document.fonts.ready);
    const details = '.notice-row p.small[dir="auto"]';
    assert.equal(await panel.page.locator(details).nth(0).textContent(), rows[0].detail);
    assert.equal(await panel.page.locator(details).nth(1).textContent(), rows[1].detail);
    const first = [ARABIC_COMPANY, "refused", "3 times", "parked"];
    assertOrder(await leftEdges(panel, details, first, 0), first);
    const second = [ARABIC_ROLE, " at ", HEBREW_COMPANY];
    assertOrder(await leftEdges(panel, details, second, 1), second);
    panel.assertClean();
    await panel.close();
  });
});

// For each name on the page, the nearest element that sets its direction apart (a <bdi>, or an element
// with a dir attribute) and holds that name and nothing else: "not isolated" when there is none, "not
// shown" when the name is nowhere on the page.
function isolation(panel, names) {
  return panel.page.evaluate((wanted) => {
    const texts = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) texts.push(node);
    return Object.fromEntries(
      wanted.map((name) => {
        const node = texts.find((text) => text.data.includes(name));
        if (!node) return [name, "not shown"];
        const apart = node.parentElement.closest("bdi, [dir]");
        if (!apart || apart === document.documentElement) return [name, "not isolated"];
        return [name, apart.textContent.trim() === name ? "isolated" : `isolated with more: ${apart.textContent}`];
      }),
    );
  }, names);
}

function assertOrder(edges, order) {
  assert.ok(edges.every((edge) => edge !== null), `pieces missing: ${JSON.stringify(edges)}`);
  for (let index = 1; index < edges.length; index += 1) {
    assert.ok(
      edges[index - 1] < edges[index],
      `"${order[index - 1]}" shows at ${edges[index - 1]} px, not left of "${order[index]}" at ${edges[index]} px`,
    );
  }
}

function assertIsolated(found) {
  assert.deepEqual(
    found,
    Object.fromEntries(Object.keys(found).map((name) => [name, "isolated"])),
  );
}

describe("every kind of name is set apart", () => {
  test("the held company, needs-you rows and résumé names", async () => {
    const names = {
      company: "מסעדת הים",
      role: "מעצב מוצר",
      reason: "האתר שואל שאלה שרק אתה יודע",
      question: "هل يمكنك الانتقال؟",
      original: "طلب الموقع رسالة تغطية",
      resume: "سيرتي الذاتية.pdf",
    };
    const view = quietView({
      active_tab: "needs_you",
      held: { line: `${ARABIC_COMPANY} · 04:07 left`, urgent: false, awaiting_code: false, company: ARABIC_COMPANY },
      needs_you: {
        rows: [
          card({ pick_id: "n-1", role: names.role, company: names.company, reason_text: names.reason }),
          card({
            pick_id: "n-2",
            question_text: names.question,
            answer_layout: "text",
            kind: "text",
          }),
          card({ pick_id: "n-3", handed_off: true, original_reason_text: names.original }),
        ],
        count: 3,
        offline: false,
        loading: false,
      },
      resume_kit: [rendition({ name: names.resume })],
    });
    const panel = await openPanel(browser, { view, replies: { lock_code: { ok: null } } });
    await panel.page.locator(".needs-you-row").first().waitFor();
    await panel.waitForText(names.resume);
    assertIsolated(await isolation(panel, [ARABIC_COMPANY, ...Object.values(names)]));
    await panel.close();
  });

  test("the job being filled, the queue, today's and the skipped rows", async () => {
    const names = {
      filling: "شركة الأفق",
      queued: "חברת הגליל",
      job: "مهندس برمجيات",
      handoffCompany: "شركة الواحة",
      today: "חברת כרמל",
      skipped: "شركة المدى",
    };
    const queue = [
      { pick_id: "q-1", letter: "ח", title: `Applying to ${names.queued}`, meta: `${names.queued} · Lever`, trailing: "next", trailing_tone: "steel", title_name: names.queued, company: names.queued },
      { pick_id: "q-2", letter: "ش", title: `Getting ${names.job} ready for you`, meta: `${names.handoffCompany} · Ashby`, trailing: "", trailing_tone: "steel", title_name: names.job, company: names.handoffCompany },
    ];
    const current = { title: `Applying to ${names.filling}`, status_line: "step 2 of 5, your name", progress: 0.4, note: null, handoff: false, title_name: names.filling };
    const base = {
      queue,
      today: [{ id: "t-1", time: "9:41a", text: `Sent · ${names.today}`, mark: "receipt", company: names.today }],
      skipped: [{ id: "s-1", time: "9:02a", text: `Chrome window closed · ${names.skipped}. Trying again.`, mark: "skipped", company: names.skipped }],
      counts: { queued: 2, today: 1, per_hour: 12 },
    };
    for (const [overrides, shown] of [
      [{ current, run_state: "filling" }, [names.filling]],
      [{ active_tab: "queue" }, [names.queued, names.job, names.handoffCompany]],
      [{ active_tab: "today" }, [names.today]],
      [{ active_tab: "skipped" }, [names.skipped]],
    ]) {
      const panel = await openPanel(browser, { view: quietView({ ...base, ...overrides }), replies: { lock_code: { ok: null } } });
      await panel.waitForText(shown.at(-1));
      assertIsolated(await isolation(panel, shown));
      await panel.close();
    }
    // The line itself is the worker's, as written.
    const panel = await openPanel(browser, { view: quietView({ ...base, active_tab: "skipped" }), replies: { lock_code: { ok: null } } });
    const row = panel.page.locator(".log-row .row-title").first();
    await row.waitFor();
    assert.equal(await row.textContent(), base.skipped[0].text);
    await panel.close();
  });

  test("a name is set apart only where it stands as a word of its own", async () => {
    const view = quietView({
      active_tab: "today",
      today: [
        { id: "t-1", time: "9:41a", text: "Sent · Co", mark: "receipt", company: "Co" },
        { id: "t-2", time: "9:40a", text: "Sent · Company", mark: "receipt", company: "Co" },
        { id: "t-3", time: "9:39a", text: "Sent · Initech", mark: "receipt", company: "Globex" },
        { id: "t-4", time: "9:38a", text: "Sent · Acme", mark: "receipt", company: null },
      ],
    });
    const panel = await openPanel(browser, { view, replies: { lock_code: { ok: null } } });
    const rows = panel.page.locator(".log-row .row-title");
    await rows.first().waitFor();
    const found = await rows.evaluateAll((lines) => lines.map((line) => [line.textContent, [...line.querySelectorAll("bdi")].map((bdi) => bdi.textContent)]));
    assert.deepEqual(found, [
      ["Sent · Co", ["Co"]],
      ["Sent · Company", []],
      ["Sent · Initech", []],
      ["Sent · Acme", []],
    ]);
    await panel.close();
  });

  test("notice texts", async () => {
    const rows = [notice({ title: "لم يتم إرسال الإيصال", detail: "سيحاول أومبريل مرة أخرى 3 مرات" })];
    const panel = await openPanel(browser, {
      view: quietView({ notices_unread: 1 }),
      replies: { lock_code: { ok: null }, notices_list: { ok: rows } },
    });
    await panel.page.getByRole("button", { name: /^Notifications/ }).click();
    await panel.waitForText(rows[0].title);
    assertIsolated(await isolation(panel, [rows[0].title, rows[0].detail]));
    await panel.close();
  });

  test("a job site's saved password: its name, host and username", async () => {
    const row = portal({ host: "وظائف.example", username: "يوسف@example.com" });
    const panel = await openPanel(browser, {
      view: quietView(),
      replies: { lock_code: { ok: null }, notices_list: { ok: [] }, portal_list: { ok: [row] } },
    });
    await panel.page.getByRole("button", { name: /Job site passwords/ }).click();
    await panel.page.getByRole("heading", { name: "Job site passwords" }).waitFor();
    await panel.page.locator(".password-row").first().waitFor();
    const name = await panel.page.locator(".password-row .card-title").first().textContent();
    assertIsolated(await isolation(panel, [name.trim(), row.host, row.username]));
    await panel.close();
  });
});
