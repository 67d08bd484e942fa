// The screens before the main panel: the browser set-up, pairing and the onboarding checklist.

import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";

import { invoke, invokeQuietly } from "./bridge";
import { pairingErrorText, takeDigits, WEB_APP_HOST, WEB_APP_URL } from "./format";
import { UpdateCard } from "./cards";
import { useCaretRest } from "./caret";
import { JUST_PAIRED_KEY } from "./session";
import { Button, LiveRegion, LockCodeRow, ProgressBar, Screen, ScreenHeader, Skeleton, useAlive } from "./shared";
import type { ChecklistItem, PanelView, SetupView } from "./types";

export function SetupScreen({ setup }: { setup: SetupView }) {
  const failed = setup.error_code !== null && setup.error_code !== undefined;
  return (
    <Screen name="setup">
      <ScreenHeader title={setup.headline} />
      <div class="screen-body">
        <LiveRegion role="alert">{failed && <p class="error-line">{setup.body}</p>}</LiveRegion>
        {!failed && <p>{setup.body}</p>}
        {failed ? (
          <>
            <p class="caption">Nothing else on this computer is affected.</p>
            <div class="button-row">
              <Button
                class="button primary"
                busy={setup.busy}
                busyLabel="Trying again"
                onClick={() => void invoke("retry_setup")}
              >
                Try again
              </Button>
            </div>
          </>
        ) : (
          <>
            <ProgressBar fraction={(setup.percent ?? 0) / 100} label="Download" />
            <p class="caption">It is downloaded once and kept between updates.</p>
          </>
        )}
      </div>
    </Screen>
  );
}

const CODE_LENGTH = 6;
// The code itself was refused; every other pairing error leaves the code worth sending again.
const PAIRING_REFUSED = "E_PAIRING_INVALID";

export function PairingScreen({ view }: { view: PanelView }) {
  const { submitting, error_code: errorCode } = view.pairing;
  const [digits, setDigits] = useState<string[]>(() => Array<string>(CODE_LENGTH).fill(""));
  const [edited, setEdited] = useState(false);
  const boxes = useRef<(HTMLInputElement | null)[]>([]);
  const showError = errorCode !== null && !edited;

  useEffect(() => {
    if (!submitting) boxes.current[0]?.focus();
    // Only when the screen is first shown.
  }, []);
  useCaretRest(boxes);

  // The outcome of an attempt is the first view with an error after Pair was pressed or after a view that
  // was submitting: a push that only repeats an error is none. A refused code starts the next attempt
  // afresh: the boxes empty and the first takes the focus, so the next code typed is a whole code and not
  // six digits over the last box; before the next frame, so no key lands in the old boxes. Any other
  // failure (no connection, too many tries, the keyring, the engine) keeps the digits for pressing Pair
  // again.
  const awaiting = useRef(submitting);
  useLayoutEffect(() => {
    if (submitting) awaiting.current = true;
    if (submitting || errorCode === null || !awaiting.current) return;
    awaiting.current = false;
    setEdited(false);
    if (errorCode !== PAIRING_REFUSED) return;
    setDigits(Array<string>(CODE_LENGTH).fill(""));
    boxes.current[0]?.focus();
  }, [view.pairing]);

  const change = (next: string[]) => {
    if (next.join("") === digits.join("")) return;
    if (showError) setEdited(true);
    setDigits(next);
  };

  const onInput = (index: number, event: InputEvent) => {
    const input = event.currentTarget as HTMLInputElement;
    // The typed text when the event says it, so a digit typed before the old one still wins.
    const typed = takeDigits(event.data ?? input.value, Number.MAX_SAFE_INTEGER);
    const last = typed[typed.length - 1];
    if (last === undefined) {
      // Nothing but non-digits: an emptied box empties, anything else typed is dropped.
      const next = [...digits];
      if (input.value === "") next[index] = "";
      input.value = next[index] ?? "";
      change(next);
      return;
    }
    const next = [...digits];
    next[index] = last;
    input.value = last;
    change(next);
    if (index < CODE_LENGTH - 1) boxes.current[index + 1]?.focus();
  };

  const onKeyDown = (index: number, event: KeyboardEvent) => {
    if (submitting || event.key !== "Backspace" || index === 0 || digits[index] !== "") return;
    event.preventDefault();
    const next = [...digits];
    next[index - 1] = "";
    change(next);
    boxes.current[index - 1]?.focus();
  };

  const onPaste = (event: ClipboardEvent) => {
    event.preventDefault();
    if (submitting) return;
    const pasted = takeDigits(event.clipboardData?.getData("text") ?? "", CODE_LENGTH);
    if (pasted.length === 0) return;
    const next = Array.from({ length: CODE_LENGTH }, (_, index) => pasted[index] ?? "");
    change(next);
    boxes.current[pasted.length - 1]?.focus();
  };

  const complete = digits.every((digit) => digit !== "");
  const pair = () => {
    if (!complete || submitting) return;
    setEdited(false);
    awaiting.current = true;
    try {
      sessionStorage.setItem(JUST_PAIRED_KEY, "1");
    } catch {
      // The card after pairing is a courtesy; a store that refuses changes nothing else.
    }
    invokeQuietly("pair", { code: digits.join("") });
  };

  return (
    <Screen name="pairing">
      <ScreenHeader title="Pair this computer" />
      {view.update && (
        <div class="screen-cards">
          <UpdateCard update={view.update} />
        </div>
      )}
      <form
        class="screen-body"
        onSubmit={(event) => {
          event.preventDefault();
          pair();
        }}
      >
        <p>Enter the code from Ombrel on your phone or the web.</p>
        <div class={showError ? "code-boxes invalid" : "code-boxes"}>
          {digits.map((digit, index) => (
            <input
              key={index}
              ref={(element) => {
                boxes.current[index] = element;
              }}
              class="code-box mono"
              type="text"
              inputMode="numeric"
              autoComplete={index === 0 ? "one-time-code" : "off"}
              maxLength={2}
              value={digit}
              // Read-only rather than disabled while the worker tries: a disabled box would drop the focus.
              readOnly={submitting}
              aria-disabled={submitting}
              aria-label={`Pairing code digit ${index + 1} of ${CODE_LENGTH}`}
              aria-invalid={showError}
              onInput={(event) => onInput(index, event as unknown as InputEvent)}
              onKeyDown={(event) => onKeyDown(index, event)}
              onPaste={onPaste}
            />
          ))}
        </div>
        <LiveRegion role="alert">
          {showError && errorCode !== null && <p class="error-line">{pairingErrorText(errorCode)}</p>}
        </LiveRegion>
        <p class="caption">Ombrel shows it on your phone and at {WEB_APP_HOST}.</p>
        <LockCodeRow unpaired />
        <div class="button-column">
          <Button
            type="submit"
            class="button primary wide"
            disabled={!complete && !submitting}
            busy={submitting}
            busyLabel="Pairing"
          >
            Pair
          </Button>
          <button
            type="button"
            class="button plain"
            onClick={() => void invoke("open_external", { url: `${WEB_APP_URL}/app/settings#worker` })}
          >
            Sign in with email instead
          </button>
        </div>
      </form>
    </Screen>
  );
}

// Characters of the page's own faces: "×" rather than "✕", which none of them has (a system font loaded for
// one glyph stays in memory), and no drawn icon, which would bring the web view's vector-graphics engine
// into memory for one small mark on a screen that has no other.
const GLYPHS: Record<ChecklistItem["status"], { text: string; tone: string } | null> = {
  ok: { text: "✓", tone: "success" },
  warn: { text: "!", tone: "warning" },
  fail: { text: "×", tone: "error" },
  checking: null,
};

export function OnboardingScreen() {
  const [items, setItems] = useState<ChecklistItem[] | null>(null);
  const [pressed, setPressed] = useState(false);
  const alive = useAlive();

  useEffect(() => {
    void invoke("get_onboarding_checklist").then((list) => {
      if (alive.current) setItems(Array.isArray(list) ? list : []);
    });
  }, [alive]);

  const checking = items === null || items.some((item) => item.status === "checking");
  return (
    <Screen name="onboarding">
      <ScreenHeader title="Getting set up" sub="A quick check before your first application" />
      <div class="screen-body">
        <ul class="checklist" aria-busy={items === null}>
          {items === null
            ? Array.from({ length: 5 }, (_, index) => (
                <li key={index} class="checklist-row">
                  <Skeleton width={18} height={18} radius={9} />
                  <div class="skeleton-lines">
                    <Skeleton width="60%" height={14} />
                    <Skeleton width="85%" height={12} />
                  </div>
                </li>
              ))
            : items.map((item, index) => {
                const glyph = GLYPHS[item.status];
                return (
                  <li key={index} class="checklist-row">
                    <span class={glyph ? `glyph tone-${glyph.tone}` : "glyph"} aria-hidden="true">
                      {glyph?.text ?? ""}
                    </span>
                    <div class="checklist-text">
                      <p class="checklist-label">{item.label}</p>
                      <p class="muted small">{item.detail}</p>
                      {item.action_label && item.action_url && (
                        <button
                          type="button"
                          class="link-button"
                          onClick={() => void invoke("open_external", { url: item.action_url as string })}
                        >
                          {item.action_label}
                        </button>
                      )}
                    </div>
                  </li>
                );
              })}
        </ul>
        <p class="caption">Nothing here blocks you from applying — this is just so you know what to expect.</p>
        <div class="button-column">
          <Button
            class="button primary wide"
            disabled={checking && !pressed}
            busy={pressed}
            busyLabel="Continuing"
            onClick={() => {
              setPressed(true);
              void invoke("dismiss_onboarding");
            }}
          >
            Continue
          </Button>
        </div>
      </div>
    </Screen>
  );
}
