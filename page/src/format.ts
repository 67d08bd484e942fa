// Pure helpers that turn view values into what the panel shows. No DOM, no bridge: unit-tested on node.

import type { AnswerLayout, NeedsYouCard, PortalRow, ResumeRendition, UpdateView } from "./types";

// The web app of the person's account (opened by several links and named in several hints).
export const WEB_APP_URL = "https://app.ombrel.com";
export const WEB_APP_HOST = "app.ombrel.com";

// The bell's and tabs' badge: the number, "99+" past 99, nothing at 0.
export function badgeText(count: number): string | null {
  if (!(count > 0)) return null;
  return count > 99 ? "99+" : String(count);
}

// The bell's name: the count is read out with it, as the badge shows it.
export function bellLabel(unread: number): string {
  const badge = badgeText(unread);
  return badge === null ? "Notifications" : `Notifications, ${badge} unread`;
}

// A fraction for a bar or ring: clamped to 0..1, anything that is not a number counts as 0.
export function clampFraction(value: unknown): number {
  if (typeof value !== "number" || Number.isNaN(value)) return 0;
  return Math.min(1, Math.max(0, value));
}

// The filled share of the pace ring: today's receipts against eight hours at the chosen pace.
export function paceRingFraction(today: number, perHour: number): number {
  const goal = perHour * 8;
  if (!(goal > 0)) return 0;
  return clampFraction(today / goal);
}

export const PACE_STOPS = [
  { perHour: 6, caption: "About 6 per hour, slow and careful" },
  { perHour: 12, caption: "About 12 per hour, human speed" },
  { perHour: 20, caption: "About 20 per hour, brisk" },
] as const;

// The slider's stop for a pace: the stop with that value, else the middle one.
export function paceStopIndex(perHour: number): number {
  const index = PACE_STOPS.findIndex((stop) => stop.perHour === perHour);
  return index < 0 ? 1 : index;
}

const FORMAT_LABELS: Record<string, string> = { pdf: "PDF", docx: "DOCX", txt: "TXT" };

// The meta line of a résumé row.
export function resumeMeta(rendition: ResumeRendition): string {
  const label = FORMAT_LABELS[rendition.format] ?? rendition.format.toUpperCase();
  let meta = `${label} · v${rendition.version}`;
  if (!rendition.on_this_device) meta += " · Not on this computer";
  if (rendition.used_for_applications) meta += rendition.chosen ? " · Applies with this" : " · Used for applications";
  return meta;
}

export function resumeNote(rendition: ResumeRendition): string | null {
  if (rendition.sync_state === "local") return "Saved to your Ombrel account. Your other computer can use it too.";
  if (rendition.sync_state === "no_bytes") return "This resume is on your other computer. Add it here once and we're set.";
  return null;
}

function upperFirst(text: string): string {
  const [first = "", ...rest] = Array.from(text);
  return first.toUpperCase() + rest.join("");
}

// A job site's name from its host: "acme-corp_jobs.wd1.example.com" reads "Acme Corp Jobs".
export function siteDisplayName(host: string): string {
  const label = host.split(".")[0] ?? "";
  return label
    .split(/[-_]/)
    .filter((part) => part.length > 0)
    .map(upperFirst)
    .join(" ");
}

export function siteAvatarLetter(displayName: string): string {
  return Array.from(displayName)[0] ?? "?";
}

export function portalStatusText(status: string): string {
  switch (status) {
    case "ok":
      return "Signed in";
    case "failed":
      return "Sign-in failed";
    case "signing_in":
      return "Signing in…";
    default:
      return "Not tried yet";
  }
}

// What a failed sign-in row says, and whether its first action updates the password or opens the site.
export function portalFailure(reason: string | null | undefined): { line: string; action: "update" | "open" } {
  switch (reason) {
    case "wrong_password":
      return { line: "The site said the password is wrong.", action: "update" };
    case "no_account":
      return { line: "Confirm your email on the site first.", action: "open" };
    case "locked":
      return { line: "The site locked this account. Unlock it there, then try again.", action: "open" };
    case "captcha":
      return { line: "The site wants a human check. Sign in there once, then try again.", action: "open" };
    default:
      return { line: "Ombrel couldn't tell if the sign-in worked. Open the site once, then try again.", action: "open" };
  }
}

// The settings row's summary of the saved passwords.
export function passwordsSummary(rows: readonly PortalRow[]): { failed: number } | { text: string } {
  const failed = rows.filter((row) => row.status === "failed").length;
  if (failed > 0) return { failed };
  return { text: rows.length > 0 ? `${rows.length} saved` : "None yet" };
}

// How long ago a password arrived from the phone or the web.
export function passwordAge(updatedAt: string, nowMs: number): string {
  const then = Date.parse(updatedAt);
  if (Number.isNaN(then)) return "earlier";
  const minutes = Math.max(0, Math.round((nowMs - then) / 60_000));
  if (minutes < 2) return "just now";
  if (minutes < 60) return `${minutes} min ago`;
  const hours = Math.round(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  if (hours < 48) return "yesterday";
  return "earlier";
}

export function hidesInText(seconds: number): string {
  return `Hides in ${seconds} second${seconds === 1 ? "" : "s"}`;
}

// The lock code read out: "Lock code ABCD EFGH JKMN".
export function lockCodeLabel(code: string): string {
  return `Lock code ${code.split("-").join(" ")}`;
}

// The digits of a text, at most `max` of them.
export function takeDigits(text: string, max = 6): string[] {
  return (text.match(/[0-9]/g) ?? []).slice(0, max);
}

const PAIRING_ERRORS: Record<string, string> = {
  E_PAIRING_INVALID: "That code did not match. Codes expire after 10 minutes.",
  E_DEVICE_LIMIT: "This account already has a worker. Unpair the other one first.",
  E_RATE_LIMIT: "Too many tries. Wait fifteen minutes and try again.",
  E_DEVICE_TOKEN_INVALID: "This computer was unpaired. Enter a new code to pair it again.",
  E_ENGINE_UNAVAILABLE: "Pairing worked, but the browser engine did not start.",
  E_KEYCHAIN: "Could not save the pairing to this computer's keyring. Try again.",
  E_PAIRING_NOT_SAVED: "Could not save the pairing on this computer's disk. Free up some space and try again.",
};

export function pairingErrorText(code: string): string {
  return PAIRING_ERRORS[code] ?? "Could not reach Ombrel. Check your connection and try again.";
}

// The value a needs-you answer sends, or null when there is nothing to send.
export function answerValue(layout: AnswerLayout, chosen: string | readonly string[]): string | null {
  if (layout === "multi") {
    const values = typeof chosen === "string" ? (chosen === "" ? [] : [chosen]) : [...chosen];
    if (values.length === 0) return null;
    return values.some((value) => value.includes("; ")) ? JSON.stringify(values) : values.join("; ");
  }
  const text = (typeof chosen === "string" ? chosen : (chosen[0] ?? "")).trim();
  return text === "" ? null : text;
}

export function answerErrorText(code: string): string {
  return code === "E_BAD_REQUEST"
    ? "That answer didn't fit. Try one of the choices."
    : "That didn't save. Try again.";
}

// A needs-you row's identity: a new question on the same pick is a new row.
export function needsYouKey(card: Pick<NeedsYouCard, "pick_id" | "question_id">): string {
  return `${card.pick_id}:${card.question_id ?? ""}`;
}

export function restartLabel(update: UpdateView, pressed: boolean): string {
  if (update.downloading || pressed) return "Restarting…";
  if (update.busy) return "After this one finishes";
  return "Restart now";
}

export type SendState = "idle" | "sending" | "sent" | "failed";

export function reportCaption(state: SendState): string {
  if (state === "sent") return "Sent. Thanks for letting us know.";
  if (state === "failed") return "Could not send it just now. You can try again.";
  return "Sending tells us what happened so we can fix it. Nothing you typed into a job application is included.";
}

// The details of a page error: message and stack, those present, one empty line apart.
export function errorDetails(message: string, stack: string | null): string {
  return [message, stack].filter((part): part is string => !!part).join("\n\n");
}

// A page error from whatever a rejection or a thrown value carried.
export function pageErrorOf(reason: unknown): { message: string; stack: string | null } {
  if (reason instanceof Error) return { message: reason.message, stack: reason.stack ?? null };
  return { message: String(reason), stack: null };
}
