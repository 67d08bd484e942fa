// The page's pure helpers: what the panel shows for view values.

import assert from "node:assert/strict";
import { test } from "node:test";

import {
  answerValue,
  badgeText,
  clampFraction,
  errorDetails,
  hidesInText,
  lockCodeLabel,
  paceRingFraction,
  paceStopIndex,
  pageErrorOf,
  pairingErrorText,
  passwordAge,
  passwordsSummary,
  resumeMeta,
  restartLabel,
  siteAvatarLetter,
  siteDisplayName,
  takeDigits,
} from "../../src/format";
import type { PortalRow, ResumeRendition, UpdateView } from "../../src/types";

test("badges count up to 99, then read 99+, and vanish at 0", () => {
  assert.deepEqual([0, 1, 99, 100, 4000].map(badgeText), [null, "1", "99", "99+", "99+"]);
});

test("fractions clamp to 0..1 and treat anything that is not a number as 0", () => {
  assert.deepEqual([-1, 0.5, 2, NaN, null, "0.5", undefined].map(clampFraction), [0, 0.5, 1, 0, 0, 0, 0]);
  // The pace ring: eight hours at the chosen pace fill it; no pace leaves it empty.
  assert.equal(paceRingFraction(96, 12), 1);
  assert.equal(paceRingFraction(120, 12), 1);
  assert.equal(paceRingFraction(24, 12), 0.25);
  assert.equal(paceRingFraction(5, 0), 0);
});

test("an unknown pace sits on the middle stop", () => {
  assert.deepEqual([6, 12, 20, 15, 0].map(paceStopIndex), [0, 1, 2, 1, 1]);
});

test("job-site names come from the first label of the host", () => {
  const cases: [string, string, string][] = [
    ["acme-corp_jobs.wd1.example.com", "Acme Corp Jobs", "A"],
    [".wd1.example.com", "", "?"],
    ["émile--jobs.wd3.myworkdayjobs.com", "Émile Jobs", "É"],
    ["globex.wd5.myworkdayjobs.com", "Globex", "G"],
  ];
  for (const [host, name, letter] of cases) {
    assert.equal(siteDisplayName(host), name, host);
    assert.equal(siteAvatarLetter(siteDisplayName(host)), letter, host);
  }
});

test("the age of a password from the phone rounds minutes and hours", () => {
  const now = Date.parse("2025-03-14T12:00:00Z");
  const ago = (minutes: number) => new Date(now - minutes * 60_000).toISOString();
  const cases: [string, string][] = [
    [ago(0.4), "just now"],
    [ago(-5), "just now"],
    [ago(1.4), "just now"],
    [ago(1.6), "2 min ago"],
    [ago(2), "2 min ago"],
    [ago(59.4), "59 min ago"],
    [ago(59.6), "1h ago"],
    [ago(90), "2h ago"],
    [ago(23 * 60), "23h ago"],
    [ago(36 * 60), "yesterday"],
    [ago(48 * 60), "earlier"],
    ["not a time", "earlier"],
  ];
  for (const [time, text] of cases) assert.equal(passwordAge(time, now), text, time);
});

test("a multiple-choice answer joins its values, or sends JSON when a value holds the separator", () => {
  assert.equal(answerValue("multi", ["a", "b"]), "a; b");
  assert.equal(answerValue("multi", ["x; y", "z"]), JSON.stringify(["x; y", "z"]));
  assert.equal(answerValue("multi", []), null);
  assert.equal(answerValue("multi", "solo"), "solo");
  assert.equal(answerValue("multi", ""), null);
  assert.equal(answerValue("text", "  42 "), "42");
  assert.equal(answerValue("text", "   "), null);
  assert.equal(answerValue("select", ["first", "second"]), "first");
  assert.equal(answerValue("date", ""), null);
});

test("the résumé meta line names the format, version and use", () => {
  const base: ResumeRendition = {
    id: "r",
    name: "cv.pdf",
    version: 2,
    sha256: "",
    format: "pdf",
    on_this_device: true,
    sync_state: "local",
    used_for_applications: false,
    chosen: false,
  };
  assert.equal(resumeMeta(base), "PDF · v2");
  assert.equal(resumeMeta({ ...base, format: "rtf", on_this_device: false }), "RTF · v2 · Not on this computer");
  assert.equal(resumeMeta({ ...base, used_for_applications: true, chosen: true }), "PDF · v2 · Applies with this");
  assert.equal(resumeMeta({ ...base, format: "docx", used_for_applications: true }), "DOCX · v2 · Used for applications");
});

test("the settings row summarises failures first, then the count", () => {
  const row = (status: string): PortalRow => ({ host: "h", username: "u", status, source: "panel", updated_at: "" });
  assert.deepEqual(passwordsSummary([row("ok"), row("failed"), row("never")]), { failed: 1 });
  assert.deepEqual(passwordsSummary([row("ok"), row("ok"), row("never")]), { text: "3 saved" });
  assert.deepEqual(passwordsSummary([]), { text: "None yet" });
});

test("small texts", () => {
  assert.equal(hidesInText(1), "Hides in 1 second");
  assert.equal(hidesInText(30), "Hides in 30 seconds");
  assert.equal(lockCodeLabel("7KQ2-M9XD-4RTP"), "Lock code 7KQ2 M9XD 4RTP");
  assert.deepEqual(takeDigits("12 3-4a5 67 8"), ["1", "2", "3", "4", "5", "6"]);
  assert.deepEqual(takeDigits("１２3"), ["3"]);
  assert.equal(pairingErrorText("E_RATE_LIMIT"), "Too many tries. Wait fifteen minutes and try again.");
  assert.equal(pairingErrorText("E_UNREACHABLE"), "Could not reach Ombrel. Check your connection and try again.");
  assert.equal(errorDetails("m", null), "m");
  assert.equal(errorDetails("m", "s"), "m\n\ns");
  assert.deepEqual(pageErrorOf("E_X"), { message: "E_X", stack: null });
  assert.deepEqual(pageErrorOf({ toString: () => "odd" }), { message: "odd", stack: null });
  const update: UpdateView = { version: "1", notes: "", downloading: false, ready: false, error_code: null, busy: false };
  assert.equal(restartLabel(update, false), "Restart now");
  assert.equal(restartLabel({ ...update, busy: true }, false), "After this one finishes");
  assert.equal(restartLabel({ ...update, busy: true }, true), "Restarting…");
  assert.equal(restartLabel({ ...update, downloading: true }, false), "Restarting…");
});
