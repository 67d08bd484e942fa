// The Needs you tab: picks parked for the person, answered in place, handed off, or skipped.

import { useEffect, useRef, useState } from "preact/hooks";

import { invoke } from "./bridge";
import { FOCUS_ROW, RETURN_FOCUS } from "./focus";
import { answerErrorText, answerValue, needsYouKey } from "./format";
import { raiseOpenPasswordForm } from "./signals";
import { Button, EmptyState, LiveRegion, Skeleton, Spinner, useAlive } from "./shared";
import type { NeedsYouCard, NeedsYouView } from "./types";

type Action = "show_it" | "add_resume" | "handoff" | "skip" | "answer";
type AnswerState = { kind: "idle" } | { kind: "saving" } | { kind: "error"; code: string };

// `onRowLeaving`: a row answered or skipped is about to fade out; its focus is passed on.
export function NeedsYouTab({
  needsYou,
  onRowLeaving,
}: {
  needsYou: NeedsYouView;
  onRowLeaving: (row: Element | null) => void;
}) {
  if (needsYou.loading) {
    return (
      <div class="needs-you-list" aria-busy="true">
        {Array.from({ length: 3 }, (_, index) => (
          <div key={index} class="needs-you-row">
            <Skeleton width={140} height={12} />
            <Skeleton width={220} height={10} />
            <div class="button-row">
              <Skeleton width={96} height={28} radius={14} />
              <Skeleton width={40} height={28} radius={14} />
            </div>
          </div>
        ))}
      </div>
    );
  }
  if (needsYou.rows.length === 0) return <EmptyState message="Nothing needs you. The worker is handling it." />;
  return (
    <div class="needs-you-list">
      {needsYou.rows.map((card) => (
        <NeedsYouRow key={needsYouKey(card)} card={card} offline={needsYou.offline} onLeaving={onRowLeaving} />
      ))}
    </div>
  );
}

function NeedsYouRow({
  card,
  offline,
  onLeaving,
}: {
  card: NeedsYouCard;
  offline: boolean;
  onLeaving: (row: Element | null) => void;
}) {
  const [running, setRunning] = useState<Action | null>(null);
  const [fading, setFading] = useState(false);
  const [answer, setAnswer] = useState<AnswerState>({ kind: "idle" });
  const [chosen, setChosen] = useState("");
  const [chosenMany, setChosenMany] = useState<string[]>([]);
  const [windowClosed, setWindowClosed] = useState(false);
  const alive = useAlive();
  const article = useRef<HTMLElement>(null);
  // Done with: the focus moves on to the next row before this one fades and stops taking it.
  const fade = () => {
    onLeaving(article.current);
    setFading(true);
  };

  useEffect(() => {
    if (card.handed_off) setRunning((action) => (action === "handoff" ? null : action));
  }, [card.handed_off]);

  const busy = running !== null || fading;
  const layout = card.answer_layout;
  const value = answerValue(layout, layout === "multi" ? chosenMany : chosen);

  const submit = (picked?: string) => {
    const toSend = picked !== undefined ? answerValue(layout, picked) : value;
    if (busy || toSend === null) return;
    setRunning("answer");
    setAnswer({ kind: "saving" });
    const args: { pickId: string; value: string; questionId?: string } = { pickId: card.pick_id, value: toSend };
    if (card.question_id !== null && card.question_id !== undefined) args.questionId = card.question_id;
    invoke("answer_parked_question", args).then(
      () => alive.current && fade(),
      (reason: unknown) => {
        if (!alive.current) return;
        setAnswer({ kind: "error", code: typeof reason === "string" ? reason : "E_INTERNAL" });
        setRunning(null);
      },
    );
  };

  const run = (action: Action, call: () => Promise<unknown>, onDone?: (ok: boolean, reply: unknown) => void) => {
    if (busy) return;
    setRunning(action);
    call().then(
      (reply) => {
        if (!alive.current) return;
        if (onDone) onDone(true, reply);
        else setRunning(null);
      },
      () => {
        if (!alive.current) return;
        if (onDone) onDone(false, null);
        setRunning(null);
      },
    );
  };

  const showIt = () => {
    setWindowClosed(false);
    run("show_it", () => invoke("focus_handoff", { pickId: card.pick_id }), (ok, reply) => {
      if (ok && reply === false) setWindowClosed(true);
      setRunning(null);
    });
  };
  const skip = () =>
    run("skip", () => invoke("skip_pick", { pickId: card.pick_id }), (ok) => {
      if (ok) fade();
    });
  const handOff = () => run("handoff", () => invoke("hand_off_pick", { pickId: card.pick_id }));
  const addResume = () => run("add_resume", () => invoke("add_resume_via_dialog"));

  const label = (action: Action, text: string) => (running === action ? <Spinner label={text} /> : text);
  const showForm = !card.handed_off && !offline && layout !== "none";

  return (
    <article
      ref={article}
      class={fading ? "needs-you-row fading" : "needs-you-row"}
      aria-disabled={fading}
      inert={fading}
      data-pick={card.pick_id}
      {...{ [FOCUS_ROW]: fading ? "leaving" : "" }}
    >
      <p class="row-title">
        <bdi>{card.role}</bdi>{" "}
        <span class="muted">
          · <bdi>{card.company}</bdi>
        </span>
      </p>
      <p class="small" dir="auto">
        {card.reason_text}
      </p>
      {card.handed_off && card.original_reason_text && (
        <p class="muted small" dir="auto">
          {card.original_reason_text}
        </p>
      )}
      {card.question_text && !card.handed_off && (
        <p class="question">
          <span dir="auto">{card.question_text}</span>
          {card.kind_chip && <span class="chip">{card.kind_chip}</span>}
        </p>
      )}

      {showForm && (
        <div class="answer-form">
          <AnswerControls
            card={card}
            disabled={busy}
            pending={running === "answer" ? chosen : null}
            chosen={chosen}
            chosenMany={chosenMany}
            onChoose={setChosen}
            onChooseMany={setChosenMany}
            onAnswerNow={(picked) => {
              setChosen(picked);
              submit(picked);
            }}
            onEnter={() => submit()}
          />
          {layout !== "yes_no" && layout !== "chips" && (
            <Button
              class="button primary small"
              disabled={value === null && !busy}
              blocked={busy}
              busy={running === "answer"}
              onClick={() => submit()}
            >
              {label("answer", "Save")}
            </Button>
          )}
          <LiveRegion role="alert">
            {answer.kind === "error" && <p class="error-line small">{answerErrorText(answer.code)}</p>}
          </LiveRegion>
          {answer.kind !== "error" && <p class="muted small">We’ll remember this. You won’t be asked again.</p>}
        </div>
      )}

      {card.handed_off && card.show_it && (
        <div class="button-row">
          <Button class="button small" blocked={busy} busy={running === "show_it"} onClick={showIt}>
            {label("show_it", "Show it")}
          </Button>
          <LiveRegion role="status" inline>
            {windowClosed && <span class="muted small">That window is closed.</span>}
          </LiveRegion>
        </div>
      )}

      {!card.handed_off && (
        <div class="action-line">
          <LiveRegion role="status" inline>
            {offline && <span class="muted small">No connection right now.</span>}
          </LiveRegion>
          {offline ? null : card.account_wall ? (
            <Button
              class="button small"
              blocked={busy}
              onClick={() => raiseOpenPasswordForm(card.portal_host)}
              {...{ [RETURN_FOCUS]: `needs-you-password:${card.pick_id}` }}
            >
              Add password
            </Button>
          ) : card.needs_resume ? (
            <Button class="button small" blocked={busy} busy={running === "add_resume"} onClick={addResume}>
              {label("add_resume", "Add resume")}
            </Button>
          ) : (
            <Button class="button small" blocked={busy} busy={running === "handoff"} onClick={handOff}>
              {label("handoff", layout !== "none" ? "I'll do it myself" : "Open it here")}
            </Button>
          )}
          <Button class="button quiet small" blocked={busy} busy={running === "skip"} onClick={skip}>
            {label("skip", "Skip")}
          </Button>
          <span class="muted small parked-ago">{card.parked_ago}</span>
        </div>
      )}
    </article>
  );
}

function AnswerControls({
  card,
  disabled,
  pending,
  chosen,
  chosenMany,
  onChoose,
  onChooseMany,
  onAnswerNow,
  onEnter,
}: {
  card: NeedsYouCard;
  // Every control is held while an action of the row runs; `pending` is the answer on its way.
  disabled: boolean;
  pending: string | null;
  chosen: string;
  chosenMany: string[];
  onChoose: (value: string) => void;
  onChooseMany: (values: string[]) => void;
  onAnswerNow: (value: string) => void;
  onEnter: () => void;
}) {
  switch (card.answer_layout) {
    case "yes_no":
      return (
        <div class="button-row">
          {["Yes", "No"].map((text) => (
            <Button
              key={text}
              class="button small"
              blocked={disabled}
              busy={pending === text}
              onClick={() => onAnswerNow(text)}
            >
              {text}
            </Button>
          ))}
        </div>
      );
    case "chips":
      return (
        <div class="chips">
          {card.options.map((option) => (
            <Button
              key={option.value}
              class="pill"
              blocked={disabled}
              busy={pending === option.value}
              onClick={() => onAnswerNow(option.value)}
            >
              {option.label}
            </Button>
          ))}
        </div>
      );
    case "select":
      return (
        <select
          class="input"
          disabled={disabled}
          value={chosen}
          aria-label={card.question_text ?? "Answer"}
          onChange={(event) => onChoose(event.currentTarget.value)}
        >
          <option value="" disabled>
            Pick one
          </option>
          {card.options.map((option) => (
            <option key={option.value} value={option.value}>
              {option.label}
            </option>
          ))}
        </select>
      );
    case "multi":
      return (
        <div class="multi">
          {card.options.map((option) => (
            <label key={option.value} class="checkbox-row">
              <input
                type="checkbox"
                disabled={disabled}
                checked={chosenMany.includes(option.value)}
                onChange={(event) =>
                  onChooseMany(
                    event.currentTarget.checked
                      ? [...chosenMany, option.value]
                      : chosenMany.filter((value) => value !== option.value),
                  )
                }
              />
              <span>{option.label}</span>
            </label>
          ))}
        </div>
      );
    case "date":
      return (
        <input
          type="date"
          class="input"
          disabled={disabled}
          value={chosen}
          aria-label={card.question_text ?? "Answer"}
          onInput={(event) => onChoose(event.currentTarget.value)}
        />
      );
    default:
      return (
        <input
          type="text"
          class="input"
          placeholder="Type your answer"
          inputMode={card.kind === "number" ? "decimal" : undefined}
          // Read-only rather than disabled while the answer goes: Enter here sends it, and a disabled
          // field would drop the focus.
          readOnly={disabled}
          aria-disabled={disabled}
          value={chosen}
          aria-label={card.question_text ?? "Answer"}
          onInput={(event) => onChoose(event.currentTarget.value)}
          onKeyDown={(event) => {
            if (event.key === "Enter") {
              event.preventDefault();
              onEnter();
            }
          }}
        />
      );
  }
}
