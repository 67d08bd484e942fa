// Budgets of the panel page, measured in Debian's Chromium:
//   - the script bundle, minified (fonts apart): at most 80 KB;
//   - the first render of the main panel from a full view: at most 50 ms, from the moment get_state
//     answers to the first frame that shows the panel.
//
//   node bench/page/render.mjs [--runs N]     (builds the page first unless OMBREL_PAGE_DIST is set)

import { mkdtemp, readdir, readFile, stat } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { gzipSync } from "node:zlib";

const here = path.dirname(fileURLToPath(import.meta.url));
const page = path.resolve(here, "../../page");
const runs = Number(process.argv[process.argv.indexOf("--runs") + 1]) || 30;

if (!process.env.OMBREL_PAGE_DIST) {
  const { buildPage } = await import(path.join(page, "scripts/build.mjs"));
  process.env.OMBREL_PAGE_DIST = await mkdtemp(path.join(os.tmpdir(), "ombrel-page-bench-"));
  await buildPage(process.env.OMBREL_PAGE_DIST);
}
const dist = process.env.OMBREL_PAGE_DIST;
const { launch, openPanel } = await import(path.join(page, "test/browser/harness.mjs"));
const { fullView, card, rendition } = await import(path.join(page, "test/browser/fixtures.mjs"));

const kb = (bytes) => `${(bytes / 1024).toFixed(1)} KB`;
const script = await readFile(path.join(dist, "app.js"));
const style = await readFile(path.join(dist, "app.css"));
let fonts = 0;
for (const name of await readdir(path.join(dist, "fonts"))) fonts += (await stat(path.join(dist, "fonts", name))).size;
console.log(`script   ${kb(script.length)} minified, ${kb(gzipSync(script).length)} gzipped (budget 80 KB minified)`);
console.log(`style    ${kb(style.length)} minified`);
console.log(`fonts    ${kb(fonts)} in ${(await readdir(path.join(dist, "fonts"))).length} files`);

// A full view: every card, long lists in every tab.
const base = fullView({ current: null });
const view = fullView({
  current: null,
  queue: Array.from({ length: 50 }, (_, i) => ({ ...base.queue[i % base.queue.length], pick_id: `q${i}` })),
  today: Array.from({ length: 200 }, (_, i) => ({ ...base.today[i % base.today.length], id: `t${i}` })),
  skipped: Array.from({ length: 100 }, (_, i) => ({ ...base.skipped[0], id: `s${i}` })),
  needs_you: {
    rows: Array.from({ length: 10 }, (_, i) => card({ pick_id: `n${i}`, answer_layout: "yes_no", question_text: "Visa?" })),
    count: 10,
    offline: false,
    loading: false,
  },
  resume_kit: [rendition(), rendition({ id: "r2" }), rendition({ id: "r3", format: "docx" })],
  update: { version: "0.2.0", notes: "Faster fills.", downloading: false, ready: false, error_code: null, busy: true },
  google_signin_nudge: { title: "Sign into Google once", body: "Sign into Google once in Ombrel's window." },
  notices_unread: 12,
});

const browser = await launch();
const samples = [];
try {
  for (let run = 0; run < runs; run += 1) {
    const panel = await openPanel(browser, {
      view,
      replies: { get_state: { hold: true }, lock_code: { ok: { code: "7KQ2-M9XD-4RTP" } }, portal_list: { ok: [] } },
    });
    await panel.page.evaluate(() => document.fonts.ready);
    await panel.page.waitForFunction(() => window.__mock.heldCount("get_state") > 0);
    const ms = await panel.page.evaluate(
      (payload) =>
        new Promise((resolve) => {
          const start = performance.now();
          const done = () => {
            const dom = performance.now() - start;
            requestAnimationFrame(() => resolve({ dom, frame: performance.now() - start }));
          };
          const observer = new MutationObserver(() => {
            if (document.querySelector('[data-screen="panel"]')) {
              observer.disconnect();
              done();
            }
          });
          observer.observe(document.body, { childList: true, subtree: true });
          window.__mock.release("get_state", { ok: payload });
        }),
      view,
    );
    samples.push(ms);
    await panel.close();
  }
} finally {
  await browser.close();
}
function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))].toFixed(1);
  return `median ${at(0.5)} ms, p90 ${at(0.9)} ms, max ${sorted.at(-1).toFixed(1)} ms`;
}
console.log(`render   to the first frame: ${summary(samples.map((s) => s.frame))} over ${runs} loads (budget 50 ms)`);
console.log(`         to the panel in the DOM: ${summary(samples.map((s) => s.dom))}`);
console.log(`load     ${os.loadavg()[0].toFixed(1)} (1-minute load average on ${os.cpus().length} cores)`);
