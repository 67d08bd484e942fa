// The page's faces: WOFF2 only, every one loaded before the first screen, which is laid out in them rather
// than in stand-ins.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { pairingView } from "./fixtures.mjs";
import { launch, openPanel } from "./harness.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// Runs before the page's script: notes whether the page's faces were loaded when the first screen appeared.
function noteFacesAtFirstScreen() {
  new MutationObserver((_, observer) => {
    if (!document.querySelector(".screen")) return;
    observer.disconnect();
    window.__facesAtFirstScreen = ["1em 'Onest Variable'", "1em 'JetBrains Mono'"].map((face) => document.fonts.check(face));
    // Faces for rarer characters too: one still loading when its character is laid out is drawn in a stand-in.
    window.__facesNotLoadedAtFirstScreen = [...document.fonts]
      .filter((face) => face.status !== "loaded")
      .map((face) => `${face.family} ${face.unicodeRange}`);
  }).observe(document, { childList: true, subtree: true });
}

test("the first screen is laid out in the page's own faces, each served as WOFF2 only", async () => {
  const panel = await openPanel(browser, { view: pairingView(), init: noteFacesAtFirstScreen });
  await panel.waitForScreen("pairing");
  assert.deepEqual(await panel.page.evaluate(() => window.__facesAtFirstScreen), [true, true]);
  assert.deepEqual(await panel.page.evaluate(() => window.__facesNotLoadedAtFirstScreen), []);
  const sources = await panel.page.evaluate(() =>
    [...document.styleSheets]
      .flatMap((sheet) => [...sheet.cssRules])
      .filter((rule) => rule instanceof CSSFontFaceRule)
      .map((rule) => rule.style.getPropertyValue("src")),
  );
  assert.ok(sources.length > 0);
  for (const source of sources) assert.match(source, /^url\("[^"]+\.woff2"\) format\("woff2(-variations)?"\)$/, source);
  panel.assertClean();
  await panel.close();
});
