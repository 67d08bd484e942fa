// The main panel's cards: status cards, the update offer, the held and current job, the sign-in nudge,
// the résumé kit and the card shown right after pairing.

import { useEffect, useRef, useState } from "preact/hooks";

import { invoke, invokeQuietly } from "./bridge";
import { resumeMeta, resumeNote, restartLabel, WEB_APP_HOST } from "./format";
import { FOCUS_ROW, useFocusSuccessor } from "./focus";
import { Icon } from "./icons";
import { withNames } from "./names";
import { JUST_PAIRED_KEY } from "./session";
import { Button, LiveRegion, LOCK_CODE_CAPTION, LockCode, ProgressBar, Skeleton, useAlive } from "./shared";
import type { CurrentJob, HeldCard, PanelCard, PanelView, ResumeRendition, UpdateView } from "./types";

type UpdateCommand = "install_update" | "snooze_update";

export function UpdateCard({ update }: { update: UpdateView }) {
  // The one pressed mark of the two buttons, naming the one whose command runs.
  const [pressed, setPressed] = useState<UpdateCommand | null>(null);
  const alive = useAlive();
  const run = (command: UpdateCommand) => {
    setPressed(command);
    invoke(command).catch(() => alive.current && setPressed(null));
  };
  const marked = pressed !== null;
  return (
    <section class="card update-card" aria-label="Update">
      <p class="card-title">Update ready: version {update.version}</p>
      {update.notes && <p class="muted small">{update.notes}</p>}
      <LiveRegion role="alert">
        {update.error_code && (
          <p class="error-line small">That didn't work. It'll try again later, or click Restart now to try again.</p>
        )}
      </LiveRegion>
      <div class="button-row">
        <Button
          class="button primary small"
          blocked={marked || update.busy}
          busy={update.downloading || pressed === "install_update"}
          onClick={() => run("install_update")}
        >
          {restartLabel(update, marked)}
        </Button>
        <Button
          class="button small"
          blocked={marked}
          busy={pressed === "snooze_update"}
          onClick={() => run("snooze_update")}
        >
          Later
        </Button>
      </div>
    </section>
  );
}

export function OfflineCard() {
  return (
    <section class="card offline-card">
      <p>No connection to Ombrel. Trying again every 20 seconds.</p>
      <button type="button" class="pill" onClick={() => void invoke("retry_now")}>
        Retry now
      </button>
    </section>
  );
}

// Why nothing is filled while the account's settings are still to come.
export function SettingsNoteCard({ message }: { message: string }) {
  return (
    <section class="card settings-card">
      <p>{message}</p>
    </section>
  );
}

export function AddResumeCard({ message }: { message: string }) {
  return (
    <section class="card resume-card">
      <p>{message}</p>
      <button type="button" class="button small" onClick={() => invokeQuietly("add_resume_via_dialog")}>
        Add resume
      </button>
    </section>
  );
}

export function HeldJobCard({ held }: { held: HeldCard }) {
  return (
    <section class="card held-card">
      <p class="card-title">{held.awaiting_code ? "Waiting for a code" : "Held for your approval"}</p>
      <p class={held.urgent ? "held-line tone-warning" : "held-line"}>{withNames(held.line, [held.company])}</p>
      <p class="muted small">
        {held.awaiting_code ? "Paste it on your phone or at " : "Approve on your phone or at "}
        {WEB_APP_HOST}
      </p>
    </section>
  );
}

export function CurrentJobCard({
  current,
  expanded,
  fixed,
  onToggle,
}: {
  current: CurrentJob;
  expanded: boolean;
  // `fixed`: the panel is open whatever the person chooses (a hand-off fill, no connection).
  fixed: boolean;
  // `focused`: the card had the focus as it was pressed.
  onToggle: (focused: boolean) => void;
}) {
  const body = (
    <>
      <p class="card-title">{withNames(current.title, [current.title_name])}</p>
      <p class="muted small">{current.status_line}</p>
      {current.note && <p class="note small">{current.note}</p>}
      <ProgressBar fraction={current.progress ?? 0} label="Progress" />
    </>
  );
  if (fixed) return <section class="card current-card">{body}</section>;
  // Pressed, it opens the tabs, the settings and the résumé kit below it, or closes them again, and says
  // which.
  return (
    <button
      type="button"
      class="card current-card as-button"
      aria-expanded={expanded}
      onClick={(event) => onToggle(event.currentTarget === document.activeElement)}
    >
      {body}
      <Icon name="caretDown" class="expand-sign" />
    </button>
  );
}

type NudgeCommand = "open_google_signin" | "dismiss_google_signin_nudge";

export function SigninNudge({ nudge }: { nudge: PanelCard }) {
  const [pressed, setPressed] = useState<NudgeCommand | null>(null);
  const alive = useAlive();
  const run = (command: NudgeCommand) => {
    setPressed(command);
    invoke(command).catch(() => alive.current && setPressed(null));
  };
  return (
    <section class="card nudge-card">
      <p class="card-title">{nudge.title}</p>
      <p class="muted small">{nudge.body}</p>
      <div class="button-row">
        <Button
          class="button primary small"
          blocked={pressed !== null}
          busy={pressed === "open_google_signin"}
          onClick={() => run("open_google_signin")}
        >
          Open the sign-in window
        </Button>
        <Button
          class="button small"
          blocked={pressed !== null}
          busy={pressed === "dismiss_google_signin_nudge"}
          onClick={() => run("dismiss_google_signin_nudge")}
        >
          Later
        </Button>
      </div>
    </section>
  );
}

function ResumeRow({
  rendition,
  only,
  busy,
  confirming,
  onConfirm,
}: {
  rendition: ResumeRendition;
  only: boolean;
  busy: boolean;
  confirming: boolean;
  onConfirm: (open: boolean) => void;
}) {
  const keep = useRef<HTMLButtonElement>(null);
  const trigger = useRef<HTMLButtonElement>(null);
  // Set when the group closes from inside, where the focus was: it goes back to this row's Remove.
  const refocus = useRef(false);
  const close = () => {
    refocus.current = true;
    onConfirm(false);
  };
  useEffect(() => {
    if (confirming) keep.current?.focus();
    else if (refocus.current) trigger.current?.focus();
    refocus.current = false;
  }, [confirming]);
  const note = resumeNote(rendition);
  return (
    <li class={rendition.on_this_device ? "resume-row" : "resume-row dimmed"} {...{ [FOCUS_ROW]: "" }}>
      <div class="resume-text">
        <p class="resume-name">
          <bdi>{rendition.name}</bdi>
        </p>
        <p class="muted small">{resumeMeta(rendition)}</p>
        {note && <p class="muted small">{note}</p>}
      </div>
      {confirming ? (
        <div
          class="confirm-group"
          role="group"
          aria-label="Remove this resume?"
          onKeyDown={(event) => {
            if (event.key !== "Escape") return;
            // Only the confirmation closes, not what holds it.
            event.stopPropagation();
            close();
          }}
        >
          {only && <p class="small">This is your only resume. Ombrel can't apply without one.</p>}
          <div class="button-row">
            <Button
              class="button danger small"
              blocked={busy}
              onClick={() => {
                close();
                invokeQuietly("remove_resume", { id: rendition.id });
              }}
            >
              Remove
            </Button>
            <button type="button" class="button small" ref={keep} onClick={close}>
              Keep
            </button>
          </div>
        </div>
      ) : (
        <Button class="button quiet small" buttonRef={trigger} blocked={busy} onClick={() => onConfirm(true)}>
          Remove
        </Button>
      )}
    </li>
  );
}

export function ResumeKit({ view }: { view: PanelView }) {
  const [confirming, setConfirming] = useState<string | null>(null);
  const kit = view.resume_kit;
  const add = useRef<HTMLButtonElement>(null);
  // A removed résumé's focus goes to the row in its place, else to Add resume.
  const { holder } = useFocusSuccessor(() => add.current);
  return (
    <section class="block resume-kit" aria-label="Resume kit" ref={holder}>
      <div class="block-head">
        <h2>Resume kit</h2>
        <Button
          class="button small"
          buttonRef={add}
          busy={view.resume_kit_busy}
          onClick={() => invokeQuietly("add_resume_via_dialog")}
        >
          Add resume
        </Button>
      </div>
      <LiveRegion role="alert">
        {view.resume_kit_error && <p class="error-line small">{view.resume_kit_error}</p>}
      </LiveRegion>
      {view.resume_kit_loading ? (
        <div class="skeleton-stack">
          <Skeleton width="100%" height={40} />
          <Skeleton width="100%" height={40} />
        </div>
      ) : kit.length === 0 ? (
        <p class="muted small">No resume on this computer yet.</p>
      ) : (
        <>
          {view.resume_kit_banner && (
            <div class="banner">
              <p class="card-title">{view.resume_kit_banner.title}</p>
              <p class="small">{view.resume_kit_banner.body}</p>
            </div>
          )}
          <ul class="resume-list">
            {kit.map((rendition) => (
              <ResumeRow
                key={rendition.id}
                rendition={rendition}
                only={kit.length === 1}
                busy={view.resume_kit_busy}
                confirming={confirming === rendition.id}
                onConfirm={(open) => setConfirming(open ? rendition.id : null)}
              />
            ))}
          </ul>
        </>
      )}
    </section>
  );
}

function readJustPaired(): boolean {
  try {
    return sessionStorage.getItem(JUST_PAIRED_KEY) === "1";
  } catch {
    return false;
  }
}

// The card after pairing. Its lock-code element polls whenever the main panel shows, seen or not.
export function JustPairedCard() {
  const [due, setDue] = useState(readJustPaired);
  return (
    <section class="card just-paired" hidden={!due}>
      <p class="card-title">This computer is paired. Its lock code:</p>
      <LockCode />
      <p class="caption">{LOCK_CODE_CAPTION}</p>
      <button
        type="button"
        class="button small"
        onClick={() => {
          try {
            sessionStorage.removeItem(JUST_PAIRED_KEY);
          } catch {
            // Nothing to forget in a store that cannot be reached.
          }
          setDue(false);
        }}
      >
        Got it
      </button>
    </section>
  );
}
