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
function leftEdges(panel, selector, pieces) {
  return panel.page.locator(selector).first().evaluate((box, wanted) => {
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
      const edges = await leftEdges(panel, selector, order);
      assert.ok(edges.every((edge) => edge !== null), `pieces missing: ${JSON.stringify(edges)}`);
      for (let index = 1; index < edges.length; index += 1) {
        assert.ok(
          edges[index - 1] < edges[index],
          `"${order[index - 1]}" shows at ${edges[index - 1]} px, not left of "${order[index]}" at ${edges[index]} px`,
        );
      }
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
