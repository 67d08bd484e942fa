// Elements every screen uses: the mascot, skeletons, bars, the spinner, empty states, the lock code and
// the report screen.

import type { ComponentChildren, JSX, Ref } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";

import { dragRegion, invoke } from "./bridge";
import { clampFraction, lockCodeLabel, reportCaption, type SendState } from "./format";
import mascotSingle from "virtual:mascot-1x";

export const MASCOT_DOUBLE = "/vindle-neutral-32.png";

// A ref that tells whether the component is still shown, for answers that arrive late.
export function useAlive(): { readonly current: boolean } {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}

export function Mascot({ class: className }: { class?: string }) {
  return (
    <img
      class={className ? `mascot ${className}` : "mascot"}
      src={mascotSingle}
      srcset={`${mascotSingle} 1x, ${MASCOT_DOUBLE} 2x`}
      width={56}
      height={55}
      alt=""
      draggable={false}
      {...dragRegion}
    />
  );
}

export function Skeleton({
  width,
  height,
  radius = 12,
  class: className,
}: {
  width: number | string;
  height: number;
  radius?: number;
  class?: string;
}) {
  const style: JSX.CSSProperties = {
    width: typeof width === "number" ? `${width}px` : width,
    height: `${height}px`,
    borderRadius: `${radius}px`,
  };
  return <span class={className ? `skeleton ${className}` : "skeleton"} style={style} aria-hidden="true" />;
}

export function SkeletonRow() {
  return (
    <div class="skeleton-row">
      <Skeleton width={28} height={28} radius={6} />
      <div class="skeleton-lines">
        <Skeleton width="70%" height={16} />
        <Skeleton width="45%" height={14} />
      </div>
    </div>
  );
}

export function SkeletonList({ count }: { count: number }) {
  return (
    <div class="skeleton-list">
      {Array.from({ length: count }, (_, index) => (
        <SkeletonRow key={index} />
      ))}
    </div>
  );
}

export function ProgressBar({ fraction, label }: { fraction: unknown; label?: string }) {
  const share = clampFraction(fraction);
  return (
    <div
      class="progress"
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={Math.round(share * 100)}
    >
      <div class="progress-fill" style={{ width: `${share * 100}%` }} />
    </div>
  );
}

// A region whose messages are read out as they appear ("alert" for failures, "status" for the rest). It
// stays drawn while it has nothing to say: a region that comes with its message is not read out everywhere.
// `unseen`: read out only, for a message the page already shows another way.
export function LiveRegion({
  role,
  inline = false,
  unseen = false,
  children,
}: {
  role: "alert" | "status";
  inline?: boolean;
  unseen?: boolean;
  children: ComponentChildren;
}) {
  const Tag = inline ? "span" : "div";
  return (
    <Tag class={unseen ? "live-region unseen" : "live-region"} role={role}>
      {children}
    </Tag>
  );
}

// A button that cannot be pressed while `blocked` or `busy` (its command runs) and still keeps the focus:
// a button that disabled itself as it was pressed would drop the focus to the page. It reads as disabled,
// and as busy while its command runs. `disabled` stays for a button that nothing running holds back
// (a form not yet filled in), which leaves the Tab order.
//
// `busyLabel`: what the button says while busy, by the turning ring that stands in its place (beside the
// ring with `busyLabelShown`); read out from a region drawn beside the button before it is busy.
export function Button({
  blocked = false,
  busy = false,
  busyLabel,
  busyLabelShown = false,
  buttonRef,
  onClick,
  type = "button",
  children,
  ...rest
}: Omit<JSX.ButtonHTMLAttributes<HTMLButtonElement>, "onClick" | "ref" | "type"> & {
  blocked?: boolean;
  busy?: boolean;
  busyLabel?: string;
  busyLabelShown?: boolean;
  buttonRef?: Ref<HTMLButtonElement>;
  onClick?: () => void;
  type?: "button" | "submit";
}) {
  const held = blocked || busy;
  const saying = busy && busyLabel !== undefined;
  const button = (
    <button
      {...rest}
      type={type}
      ref={buttonRef}
      aria-disabled={held || undefined}
      aria-busy={busy || undefined}
      onClick={(event) => {
        // A held submit button must not submit its form either (Enter in a field presses it).
        if (held) event.preventDefault();
        else onClick?.();
      }}
    >
      {!saying ? (
        children
      ) : busyLabelShown ? (
        <>
          <Spinner /> {busyLabel}
        </>
      ) : (
        <Spinner label={busyLabel} />
      )}
    </button>
  );
  if (busyLabel === undefined) return button;
  return (
    <>
      {button}
      <LiveRegion role="status" unseen>
        {saying && busyLabel}
      </LiveRegion>
    </>
  );
}

// The turning ring of a busy control; with a label, it names what the control is doing.
export function Spinner({ label }: { label?: string }) {
  return <span class="spinner" role={label ? "img" : undefined} aria-label={label} aria-hidden={label ? undefined : "true"} />;
}

export function EmptyState({ message, pill }: { message: string; pill?: { label: string; url: string } }) {
  return (
    <div class="empty-state">
      <p>{message}</p>
      {pill && (
        <button type="button" class="pill" onClick={() => void invoke("open_external", { url: pill.url })}>
          {pill.label}
        </button>
      )}
    </div>
  );
}

const LOCK_CODE_TRIES = 8;
const LOCK_CODE_RETRY_MS = 2000;

// `answered`: an answer (or a failure) has come.
interface LockCodeState {
  answered: boolean;
  code: string | null;
}

// Asks for the lock code. A paired computer's lock key is made just after pairing, so its code may come
// a little later: asked until it comes, at most eight times, two seconds apart. An unpaired computer gets
// no key before it pairs (and leaves the pairing screen): its first answer is final. A failure ends it.
function useLockCode(paired: boolean): LockCodeState {
  const tries = paired ? LOCK_CODE_TRIES : 1;
  const [state, setState] = useState<LockCodeState>({ answered: false, code: null });
  useEffect(() => {
    let live = true;
    let answers = 0;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const ask = () => {
      invoke("lock_code").then(
        (reply) => {
          if (!live) return;
          answers += 1;
          const code = reply && typeof reply.code === "string" ? reply.code : null;
          setState({ answered: true, code });
          if (code === null && answers < tries) timer = setTimeout(ask, LOCK_CODE_RETRY_MS);
        },
        () => {
          if (live) setState({ answered: true, code: null });
        },
      );
    };
    ask();
    return () => {
      live = false;
      if (timer !== undefined) clearTimeout(timer);
    };
  }, [tries]);
  return state;
}

function LockCodeView({ state }: { state: LockCodeState }) {
  if (!state.answered) return <Skeleton width={116} height={16} radius={6} />;
  if (state.code === null) return <span class="lock-code lock-code-missing">Not ready yet</span>;
  // An image of the code to assistive technology: read as its label, the groups apart, in one piece.
  return (
    <span class="lock-code mono" role="img" aria-label={lockCodeLabel(state.code)}>
      {state.code}
    </span>
  );
}

export function LockCode() {
  return <LockCodeView state={useLockCode(true)} />;
}

export const LOCK_CODE_CAPTION =
  "Your phone and the web show this same code when you send a password. If it differs, don’t send.";

// `unpaired`: the row of the pairing screen. There the code is known to be absent unless the one answer
// brings it, so the row shows nothing, not even a placeholder, until a code comes.
export function LockCodeRow({ unpaired = false }: { unpaired?: boolean }) {
  const state = useLockCode(!unpaired);
  if (unpaired && state.code === null) return null;
  return (
    <div class="lock-code-row">
      <div class="lock-code-line">
        <span class="label">Lock code</span>
        <LockCodeView state={state} />
      </div>
      <p class="caption">{LOCK_CODE_CAPTION}</p>
    </div>
  );
}

// The outer box every screen draws: 360 pixels wide, at most 640 high. The root measures it. It is the
// page's main landmark: one screen shows at a time.
export function Screen({
  name,
  children,
  class: className,
  boxRef,
}: {
  name: string;
  children: ComponentChildren;
  class?: string;
  boxRef?: Ref<HTMLElement>;
}) {
  return (
    <main class={className ? `screen ${className}` : "screen"} data-screen={name} ref={boxRef}>
      {children}
    </main>
  );
}

export function ScreenHeader({ title, sub }: { title: string; sub?: string | null }) {
  return (
    <header class="screen-header" {...dragRegion}>
      <Mascot />
      <div class="screen-header-text" {...dragRegion}>
        <h1 tabIndex={-1}>{title}</h1>
        {sub && <p class="muted">{sub}</p>}
      </div>
    </header>
  );
}

// Calls `onEscape` on Escape anywhere on the page while the caller is shown and `onEscape` is given. A
// menu or a confirmation inside it stops its own Escape, so only the innermost thing closes.
export function useEscape(onEscape: (() => void) | null): void {
  const current = useRef(onEscape);
  current.current = onEscape;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") current.current?.();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);
}

// Writes a text to the clipboard; true when it got there.
export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

// A button that copies `text` to the clipboard and then says so (`label` of true), for `copiedForMs` when
// given, else until it goes; "Copied" is read out from a region drawn beside it before.
export function CopyButton({
  text,
  class: className,
  copiedForMs,
  label,
}: {
  text: string;
  class: string;
  copiedForMs?: number;
  label: (copied: boolean) => ComponentChildren;
}) {
  const [copied, setCopied] = useState(false);
  const alive = useAlive();
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = async () => {
    if (!(await copyText(text)) || !alive.current) return;
    setCopied(true);
    clearTimeout(timer.current);
    if (copiedForMs !== undefined) timer.current = setTimeout(() => alive.current && setCopied(false), copiedForMs);
  };
  return (
    <>
      <button type="button" class={className} onClick={() => void copy()}>
        {label(copied)}
      </button>
      <LiveRegion role="status" unseen>
        {copied && "Copied"}
      </LiveRegion>
    </>
  );
}

const COPIED_FOR_MS = 2000;

export function ReportScreen({
  name,
  title,
  body,
  details,
  send,
  dismissLabel,
  onDismiss,
}: {
  name: string;
  title: string;
  body: string;
  details: string;
  send: () => Promise<unknown>;
  dismissLabel: string;
  onDismiss: () => void;
}) {
  const [sendState, setSendState] = useState<SendState>("idle");
  const alive = useAlive();
  useEscape(onDismiss);

  const onSend = () => {
    if (sendState === "sending" || sendState === "sent") return;
    setSendState("sending");
    send().then(
      () => alive.current && setSendState("sent"),
      () => alive.current && setSendState("failed"),
    );
  };

  return (
    <Screen name={name} class="report-screen">
      <ScreenHeader title={title} />
      <div class="screen-body">
        <p>{body}</p>
        {/* What came of sending is read out; what sending does is not. */}
        <LiveRegion role="status">
          {sendState === "sent" && <p class="caption">{reportCaption(sendState)}</p>}
        </LiveRegion>
        <LiveRegion role="alert">
          {sendState === "failed" && <p class="caption">{reportCaption(sendState)}</p>}
        </LiveRegion>
        {(sendState === "idle" || sendState === "sending") && <p class="caption">{reportCaption(sendState)}</p>}
        <div class="button-row">
          <Button
            class="button primary"
            blocked={sendState === "sent"}
            busy={sendState === "sending"}
            busyLabel="Sending"
            onClick={onSend}
          >
            {sendState === "sent" ? "Sent" : "Send to Ombrel"}
          </Button>
          <CopyButton
            text={details}
            class="button"
            copiedForMs={COPIED_FOR_MS}
            label={(copied) => (copied ? "Copied" : "Copy details")}
          />
          <button type="button" class="button quiet" onClick={onDismiss}>
            {dismissLabel}
          </button>
        </div>
      </div>
    </Screen>
  );
}
