// The settings block under the tabs, and the sub-screens it opens: saved job-site passwords, the password
// form and the unpair sheet.

import type { ComponentChildren } from "preact";
import { useCallback, useEffect, useRef, useState } from "preact/hooks";

import { invoke } from "./bridge";
import { reportPageError } from "./errors";
import { FOCUS_ROW, focusReturnTarget, RETURN_FOCUS, useFocusSuccessor } from "./focus";
import {
  hidesInText,
  PACE_STOPS,
  paceStopIndex,
  pageErrorOf,
  passwordAge,
  passwordsSummary,
  portalFailure,
  portalStatusText,
  siteAvatarLetter,
  siteDisplayName,
} from "./format";
import { Icon } from "./icons";
import { OptionsMenu } from "./menu";
import { Button, CopyButton, LiveRegion, LockCodeRow, Mascot, Skeleton, Spinner, useAlive, useEscape } from "./shared";
import { repeatWhileShown } from "./shown";
import type { NoticeRow, PanelView, PortalRow } from "./types";

export interface FormTarget {
  mode: "add" | "update";
  host: string;
  username: string;
}

const PASSWORD_POLL_MS = 4000;
const REVEAL_MS = 30_000;
const TOAST_MS = 6000;
const KEPT_LINE = "Kept in your keyring. Ombrel can't read it.";

// The saved passwords: asked for when the caller appears (in a hidden window too, which is then shown
// with them), every four seconds while the window is shown, and at once when it is shown again.
function usePasswordList(): { rows: PortalRow[] | null; refresh: () => Promise<void> } {
  const [rows, setRows] = useState<PortalRow[] | null>(null);
  const alive = useAlive();
  const refresh = useCallback(
    () =>
      invoke("portal_list").then(
        (list) => {
          if (alive.current) setRows(Array.isArray(list) ? list : []);
        },
        () => {
          if (alive.current) setRows((previous) => previous ?? []);
        },
      ),
    [alive],
  );
  useEffect(() => {
    void refresh();
    return repeatWhileShown(() => void refresh(), PASSWORD_POLL_MS);
  }, [refresh]);
  return { rows, refresh };
}

export function SettingsBlock({
  view,
  onOpenPasswords,
  onOpenUnpair,
}: {
  view: PanelView;
  onOpenPasswords: () => void;
  onOpenUnpair: () => void;
}) {
  const { rows } = usePasswordList();
  const stop = paceStopIndex(view.settings.pace_per_hour);
  const caption = PACE_STOPS[stop]?.caption ?? "";
  const summary = rows === null ? null : passwordsSummary(rows);

  return (
    <section class="block settings" aria-label="Settings">
      <div class="setting-row">
        <span class="label">Keep awake</span>
        <label class="switch">
          <input
            type="checkbox"
            role="switch"
            checked={view.settings.keep_awake}
            aria-label="Keep the computer awake while the worker runs"
            onChange={(event) => void invoke("set_keep_awake", { on: event.currentTarget.checked })}
          />
          <span class="switch-track" aria-hidden="true" />
        </label>
      </div>

      <button type="button" class="setting-row link-row" onClick={onOpenPasswords} {...{ [RETURN_FOCUS]: "passwords" }}>
        <span class="link-row-text">
          <span class="label">Job site passwords</span>
          <span class="muted small">Workday (private beta)</span>
        </span>
        <span class="link-row-value small">
          {summary === null ? (
            <Skeleton width={56} height={12} radius={6} />
          ) : "failed" in summary ? (
            <>
              <span class="dot tone-error-fill" aria-hidden="true" />
              {summary.failed} failed
            </>
          ) : (
            <span class="muted">{summary.text}</span>
          )}
        </span>
        <Icon name="caretRight" class="muted" />
      </button>

      <div class="setting-row pace">
        <span class="label">Pace</span>
        <div class="pace-slider">
          {/* Before the drawn track, so the track can show the input's focus. */}
          <input
            type="range"
            min={0}
            max={2}
            step={1}
            value={stop}
            aria-label="Pace"
            aria-valuetext={caption}
            onInput={(event) => {
              const next = PACE_STOPS[Number(event.currentTarget.value)];
              if (next) void invoke("set_pace", { perHour: next.perHour });
            }}
          />
          <div class="slider-track" aria-hidden="true">
            <div class="slider-fill" style={{ width: `${(stop / 2) * 100}%` }} />
            <div class="slider-thumb" style={{ left: `${(stop / 2) * 100}%` }} />
          </div>
        </div>
        <p class="muted small pace-caption">{caption}</p>
      </div>

      <LockCodeRow />

      <button type="button" class="setting-row link-row" onClick={onOpenUnpair} {...{ [RETURN_FOCUS]: "unpair" }}>
        <span class="label">Unpair this computer</span>
        <Icon name="caretRight" class="muted" />
      </button>
    </section>
  );
}

// A sub-screen's head. Its title takes the focus when the sub-screen opens, unless the sub-screen puts
// it in a field, so focus never falls back to the page when the main content is replaced.
function SubHead({
  title,
  onBack,
  action,
  backDisabled = false,
  focusTitle = true,
}: {
  title: string;
  onBack: () => void;
  action?: ComponentChildren;
  backDisabled?: boolean;
  focusTitle?: boolean;
}) {
  const heading = useRef<HTMLHeadingElement>(null);
  useEffect(() => {
    if (focusTitle) heading.current?.focus();
    // Only when the sub-screen opens.
  }, []);
  return (
    <div class="sub-head">
      <Button class="icon-button" aria-label="Back" blocked={backDisabled} onClick={onBack}>
        <Icon name="caretLeft" size={18} />
      </Button>
      <h2 ref={heading} tabIndex={-1}>
        {title}
      </h2>
      {action}
    </div>
  );
}

// `returnTo`: the key of the control that opened the password form the screen comes back from; it takes
// the focus again once the list is there to draw it.
export function PasswordsScreen({
  unread,
  returnTo,
  onBack,
  onAdd,
  onUpdate,
}: {
  unread: number;
  returnTo: string | null;
  onBack: () => void;
  onAdd: () => void;
  onUpdate: (host: string, username: string) => void;
}) {
  const { rows, refresh } = usePasswordList();
  const screen = useRef<HTMLElement | null>(null);
  const heading = () => screen.current?.querySelector<HTMLElement>("h2");
  // A removed password's focus goes to the row in its place, else to the title.
  const { holder } = useFocusSuccessor(heading);
  const section = useRef((element: HTMLElement | null) => {
    screen.current = element;
    holder(element);
  });
  useEscape(onBack);
  const pendingReturn = useRef(returnTo);
  useEffect(() => {
    const key = pendingReturn.current;
    if (rows === null || key === null) return;
    pendingReturn.current = null;
    // Unless the person has moved on from the title meanwhile.
    const active = document.activeElement;
    if (active === document.body || active === heading()) focusReturnTarget(screen.current, key);
  }, [rows]);
  const [toast, setToast] = useState<{ title: string; detail: string | null } | null>(null);
  const seen = useRef(new Set<string>());
  const firstDone = useRef(false);
  const alive = useAlive();
  const toastTimer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(toastTimer.current), []);

  useEffect(() => {
    invoke("notices_list").then(
      (list: NoticeRow[]) => {
        if (!alive.current || !Array.isArray(list)) return;
        const fresh = list.filter((row) => row.kind === "lockbox_saved" && !row.read && !seen.current.has(row.id));
        for (const row of fresh) seen.current.add(row.id);
        const first = fresh[0];
        if (!firstDone.current) {
          firstDone.current = true;
          return;
        }
        if (!first) return;
        setToast({ title: first.title, detail: first.detail });
        void refresh();
        clearTimeout(toastTimer.current);
        toastTimer.current = setTimeout(() => alive.current && setToast(null), TOAST_MS);
      },
      () => undefined,
    );
  }, [unread, alive, refresh]);

  return (
    <section
      class="sub-screen"
      aria-label="Job site passwords"
      ref={section.current}
    >
      <SubHead
        title="Job site passwords"
        onBack={onBack}
        action={
          rows !== null && rows.length > 0 ? (
            <button type="button" class="button small" onClick={onAdd} {...{ [RETURN_FOCUS]: "password-add" }}>
              <Icon name="plus" size={14} /> Add
            </button>
          ) : undefined
        }
      />
      <div class="sub-scroll">
        <p class="muted small">{KEPT_LINE}</p>
        <LiveRegion role="status">
          {toast && (
            <div class="toast">
              <Icon name="checkCircle" class="tone-success" size={18} />
              <div>
                <p class="card-title">{toast.title}</p>
                {toast.detail && <p class="small">{toast.detail}</p>}
              </div>
            </div>
          )}
        </LiveRegion>
        {rows === null ? (
          <div class="password-list" role="status" aria-busy="true" aria-label="Loading job site passwords">
            {Array.from({ length: 3 }, (_, index) => (
              <div key={index} class="password-row">
                <Skeleton width={28} height={28} radius={6} />
                <div class="skeleton-lines">
                  <Skeleton width="55%" height={14} />
                  <Skeleton width="80%" height={12} />
                </div>
              </div>
            ))}
          </div>
        ) : rows.length === 0 ? (
          <div class="empty-passwords">
            <Mascot />
            <p class="card-title">No job site passwords yet</p>
            <p class="muted small">When a job needs you to sign in, Ombrel will ask you here.</p>
            <button type="button" class="pill" onClick={onAdd} {...{ [RETURN_FOCUS]: "password-add" }}>
              Add a password
            </button>
          </div>
        ) : (
          <ul class="password-list">
            {rows.map((row) => (
              <PasswordItem key={row.host} row={row} refresh={refresh} onUpdate={onUpdate} />
            ))}
          </ul>
        )}
      </div>
    </section>
  );
}

function PasswordItem({
  row,
  refresh,
  onUpdate,
}: {
  row: PortalRow;
  refresh: () => Promise<void>;
  onUpdate: (host: string, username: string) => void;
}) {
  const name = siteDisplayName(row.host);
  const letter = siteAvatarLetter(name);
  const [confirming, setConfirming] = useState(false);
  const [removing, setRemoving] = useState(false);
  const [revealing, setRevealing] = useState(false);
  const [revealed, setRevealed] = useState<{ password: string; deadline: number } | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const [revealError, setRevealError] = useState<string | null>(null);
  const [retrying, setRetrying] = useState(false);
  const alive = useAlive();
  const item = useRef<HTMLLIElement>(null);
  const revealedBox = useRef<HTMLDivElement>(null);
  const cancelButton = useRef<HTMLButtonElement>(null);
  const hideButton = useRef<HTMLButtonElement>(null);
  // Set when what held the focus is about to go, so the focus comes back to the row's options.
  const refocus = useRef(false);
  // Set when a password shows while the person is on this row: "Show password" is now "Hide password".
  const focusHide = useRef(false);

  const hide = () => {
    if (revealedBox.current?.contains(document.activeElement)) refocus.current = true;
    setRevealed(null);
  };
  useEffect(() => {
    if (confirming) cancelButton.current?.focus();
    else if (revealed && focusHide.current) hideButton.current?.focus();
    else if (refocus.current) item.current?.querySelector<HTMLElement>('[aria-haspopup="menu"]')?.focus();
    refocus.current = false;
    focusHide.current = false;
  }, [confirming, revealed]);

  const secondsLeft = revealed ? Math.ceil((revealed.deadline - now) / 1000) : 0;
  useEffect(() => {
    if (!revealed) return;
    const tick = () => setNow(Date.now());
    // A hidden window counts nothing down; the password still goes at its deadline.
    const end = setTimeout(tick, revealed.deadline - Date.now());
    const stop = repeatWhileShown(tick, 1000);
    return () => {
      clearTimeout(end);
      stop();
    };
  }, [revealed]);
  useEffect(() => {
    if (revealed && secondsLeft <= 0) hide();
  }, [revealed, secondsLeft]);

  const reveal = () => {
    if (revealing || revealed) return;
    setRevealError(null);
    setRevealing(true);
    invoke("portal_reveal", { host: row.host })
      .then(
        (reply) => {
          if (!alive.current) return;
          if (reply && "password" in reply && typeof reply.password === "string") {
            const start = Date.now();
            focusHide.current = item.current?.contains(document.activeElement) ?? false;
            setNow(start);
            setRevealed({ password: reply.password, deadline: start + REVEAL_MS });
          } else if (reply && "code" in reply) {
            if (reply.code === "unavailable") setRevealError("Couldn't ask for your unlock. Try again.");
            else if (reply.code !== "cancelled") setRevealError("Couldn't read it from your computer's store. Try again.");
          }
        },
        () => alive.current && setRevealError("Couldn't show it. Try again."),
      )
      .finally(() => alive.current && setRevealing(false));
  };

  const remove = async () => {
    setRemoving(true);
    let failure: unknown = null;
    let failed = false;
    try {
      await invoke("portal_remove", { host: row.host });
    } catch (error) {
      failed = true;
      failure = error;
    }
    await refresh();
    // A row still there (the removal failed) closes its confirm; a removed one has gone with its focus,
    // which the list passes on.
    if (alive.current) {
      refocus.current = true;
      setRemoving(false);
      setConfirming(false);
    }
    if (failed) reportPageError(pageErrorOf(failure));
  };

  const retry = () => {
    setRetrying(true);
    invoke("portal_retry", { host: row.host })
      .then(() => refresh())
      .catch(() => undefined)
      .finally(() => alive.current && setRetrying(false));
  };

  const openSite = () => void invoke("open_external", { url: `https://${row.host}` });

  if (confirming) {
    return (
      <li
        class="password-row confirming"
        ref={item}
        {...{ [FOCUS_ROW]: "" }}
        onKeyDown={(event) => {
          if (event.key !== "Escape" || removing) return;
          // Only the confirm closes, not the screen.
          event.stopPropagation();
          refocus.current = true;
          setConfirming(false);
        }}
      >
        <span class="avatar" aria-hidden="true">
          {letter}
        </span>
        <div class="password-text">
          <p class="card-title">
            Remove the <bdi>{name}</bdi> password?
          </p>
          <p class="muted small">
            Your account on the <bdi>{name}</bdi> site stays. Ombrel will ask you for the password next time it needs it.
          </p>
          <div class="button-row">
            <Button class="button danger small" busy={removing} busyLabel="Removing" onClick={() => void remove()}>
              Remove
            </Button>
            <Button
              class="button small"
              buttonRef={cancelButton}
              blocked={removing}
              onClick={() => {
                refocus.current = true;
                setConfirming(false);
              }}
            >
              Cancel
            </Button>
          </div>
        </div>
      </li>
    );
  }

  const failure = row.status === "failed" ? portalFailure(row.reason) : null;
  const statusTone = row.status === "ok" ? "tone-success-fill" : row.status === "failed" ? "tone-error-fill" : "tone-muted-fill";

  return (
    <li class="password-row" title={row.host} ref={item} {...{ [FOCUS_ROW]: "" }}>
      <span class="avatar" aria-hidden="true">
        {letter}
      </span>
      <div class="password-title-line">
        <p class="card-title">
          <bdi>{name}</bdi>
        </p>
        <span class="status small">
          {row.status === "signing_in" ? <Spinner /> : <span class={`dot ${statusTone}`} aria-hidden="true" />}
          {portalStatusText(row.status)}
        </span>
      </div>
      {/* Drawn top right, beside the name: so it comes before the row's other controls in Tab order. */}
      <OptionsMenu
        label={`Options for ${name}`}
        returnKey={`password-options:${row.host}`}
        items={[
          { key: "show", label: <><Icon name="eye" size={14} /> Show password</>, onChoose: reveal },
          {
            key: "update",
            label: <><Icon name="key" size={14} /> Update password</>,
            onChoose: () => onUpdate(row.host, row.username),
          },
          { key: "remove", label: <><Icon name="trash" size={14} /> Remove</>, onChoose: () => setConfirming(true) },
        ]}
      />
      <div class="password-text">
        <p class="mono small muted host-line">
          <bdi>{row.host}</bdi>
        </p>
        <p class="small">
          <bdi>{row.username}</bdi>
        </p>

        {revealed && (
          <div class="revealed" ref={revealedBox}>
            {/* A read-only field: one line that keeps every space, scrolled rather than wrapped. */}
            <input
              type="text"
              class="input mono revealed-password"
              readOnly
              value={revealed.password}
              aria-label={`Password for ${name}`}
              spellcheck={false}
            />
            <button type="button" class="icon-button small" aria-label="Hide password" ref={hideButton} onClick={hide}>
              <Icon name="eyeSlash" />
            </button>
            <CopyButton
              text={revealed.password}
              class="button small"
              label={(copied) => (
                <>
                  <Icon name="copy" size={14} /> {copied ? "Copied" : "Copy"}
                </>
              )}
            />
            <p class="muted small">{hidesInText(secondsLeft)}</p>
          </div>
        )}
        <LiveRegion role="alert">{revealError && <p class="error-line small">{revealError}</p>}</LiveRegion>

        {failure && (
          <div class="failure">
            <p class="small tone-error">{failure.line}</p>
            <div class="button-row">
              {failure.action === "update" ? (
                <button
                  type="button"
                  class="button small"
                  onClick={() => onUpdate(row.host, row.username)}
                  {...{ [RETURN_FOCUS]: `password-update:${row.host}` }}
                >
                  Update password
                </button>
              ) : (
                <button type="button" class="button small" onClick={openSite}>
                  Open the site
                </button>
              )}
              <Button class="button small" busy={retrying} onClick={retry}>
                {retrying ? "Trying…" : "Try again"}
              </Button>
            </div>
          </div>
        )}
        {row.status === "never" && row.source !== "panel" && (
          <p class="muted small added-from">
            <Icon name="phone" size={14} />
            Added from your {row.source === "web" ? "browser" : "phone"} {passwordAge(row.updated_at, Date.now())}
          </p>
        )}
      </div>
    </li>
  );
}

const STORE_ERRORS = new Set(["store_failed", "bad_input"]);

export function PasswordForm({
  target,
  onClose,
  onSaved,
}: {
  target: FormTarget;
  onClose: () => void;
  onSaved: () => void;
}) {
  const update = target.mode === "update";
  const [host, setHost] = useState(target.host);
  const [username, setUsername] = useState(target.username);
  const [password, setPassword] = useState("");
  const [plain, setPlain] = useState(false);
  const [saving, setSaving] = useState(false);
  const [errorCode, setErrorCode] = useState<string | null>(null);
  const alive = useAlive();
  const hostField = useRef<HTMLInputElement>(null);
  const passwordField = useRef<HTMLInputElement>(null);

  // The field that takes the focus when the form opens; with none, the title takes it.
  const firstField = update ? passwordField : target.host === "" ? hostField : target.username !== "" ? passwordField : null;
  useEffect(() => {
    firstField?.current?.focus();
    // Only when the form opens.
  }, []);

  const valid = host.trim() !== "" && username.trim() !== "" && password !== "";
  const storeError = errorCode !== null && STORE_ERRORS.has(errorCode);
  useEscape(saving ? null : onClose);

  const save = () => {
    if (!valid || saving) return;
    setErrorCode(null);
    setSaving(true);
    invoke("portal_save", {
      input: { link_or_host: host.trim(), username: username.trim(), password, replace: update },
    })
      .then(
        (reply) => {
          if (!alive.current) return;
          if (reply && typeof reply === "object" && "code" in reply && typeof reply.code === "string") {
            setErrorCode(reply.code);
            return;
          }
          setPassword("");
          onSaved();
        },
        () => alive.current && setErrorCode("store_failed"),
      )
      .finally(() => alive.current && setSaving(false));
  };

  return (
    <section class="sub-screen" aria-label={update ? "Update password" : "Add a password"}>
      <SubHead title={update ? "Update password" : "Add a password"} onBack={onClose} focusTitle={firstField === null} />
      <form
        class="sub-scroll password-form"
        onSubmit={(event) => {
          event.preventDefault();
          save();
        }}
      >
        <p class="small">
          {update ? (
            <>
              Type the new password you use on <bdi>{siteDisplayName(target.host)}</bdi>'s job site.
            </>
          ) : (
            "Make the account on the job site yourself first. Ombrel only signs in with it."
          )}
        </p>
        <label class="field">
          <span class="label">Job site</span>
          {update ? (
            <span class="fixed-host mono">
              <span class="lock-mark" role="img" aria-label="Locked">
                <Icon name="lock" size={14} />
              </span>
              <bdi>{target.host}</bdi>
            </span>
          ) : (
            <input
              ref={hostField}
              type="text"
              class={errorCode === "not_workday" ? "input invalid" : "input"}
              placeholder="Paste the job link"
              autoComplete="off"
              autoCapitalize="off"
              spellcheck={false}
              value={host}
              aria-invalid={errorCode === "not_workday"}
              onInput={(event) => {
                setHost(event.currentTarget.value);
                if (errorCode === "not_workday") setErrorCode(null);
              }}
            />
          )}
        </label>
        <LiveRegion role="alert">
          {!update && errorCode === "not_workday" && <p class="error-line small">That link isn’t a Workday job site.</p>}
        </LiveRegion>
        <label class="field">
          <span class="label">Email or username</span>
          <input
            type="text"
            class="input"
            placeholder="The one you made the account with"
            autoComplete="username"
            value={username}
            onInput={(event) => setUsername(event.currentTarget.value)}
          />
        </label>
        <label class="field">
          <span class="label">Password</span>
          <span class="password-field">
            <input
              ref={passwordField}
              type={plain ? "text" : "password"}
              class={plain ? "input mono" : "input"}
              placeholder="Password"
              autoComplete="current-password"
              value={password}
              onInput={(event) => {
                setPassword(event.currentTarget.value);
                if (storeError) setErrorCode(null);
              }}
            />
            <button
              type="button"
              class="icon-button eye"
              aria-label={plain ? "Hide password" : "Show password"}
              aria-pressed={plain}
              onClick={() => setPlain((shown) => !shown)}
            >
              <Icon name={plain ? "eyeSlash" : "eye"} />
            </button>
          </span>
        </label>
        <LiveRegion role="alert">
          {storeError && <p class="error-line small">Couldn't save to your keyring. Try again.</p>}
        </LiveRegion>
        {!storeError && <p class="muted small">{KEPT_LINE}</p>}
        <div class="button-row">
          <Button type="submit" class="button primary" disabled={!valid && !saving} busy={saving} busyLabel="Saving">
            {storeError ? "Try again" : "Save"}
          </Button>
          <Button class="button" blocked={saving} onClick={onClose}>
            Cancel
          </Button>
        </div>
      </form>
    </section>
  );
}

export function UnpairSheet({ onClose }: { onClose: () => void }) {
  const [forget, setForget] = useState(false);
  const [unpairing, setUnpairing] = useState(false);
  const alive = useAlive();
  useEscape(unpairing ? null : onClose);
  const unpair = () => {
    setUnpairing(true);
    invoke("unpair_this_computer", { input: { forget_passwords: forget } }).catch(
      () => alive.current && setUnpairing(false),
    );
  };
  return (
    <section class="sub-screen" aria-label="Unpair this computer?">
      <SubHead title="Unpair this computer?" onBack={onClose} backDisabled={unpairing} />
      <div class="sub-scroll unpair">
        <p class="small">Ombrel stops applying from this computer. Your jobs, answers and receipts stay in your account.</p>
        <label class="checkbox-row">
          <input
            type="checkbox"
            checked={forget}
            disabled={unpairing}
            onChange={(event) => setForget(event.currentTarget.checked)}
          />
          <span>
            <span>Also forget my job site passwords</span>
            <span class="muted small block-line">
              Leave it off to keep them in your keyring, ready if you pair again.
            </span>
          </span>
        </label>
        <div class="button-row">
          <Button class="button danger" busy={unpairing} busyLabel="Unpairing" onClick={unpair}>
            Unpair
          </Button>
          <Button class="button" blocked={unpairing} onClick={onClose}>
            Cancel
          </Button>
        </div>
      </div>
    </section>
  );
}

