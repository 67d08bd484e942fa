// The main panel: header with the bell and the pause pill, status cards, the held and current job, the
// four tabs, and the sub-screens of the settings block in place of the main content.

import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";

import { dragRegion, invoke } from "./bridge";
import {
  AddResumeCard,
  CurrentJobCard,
  HeldJobCard,
  JustPairedCard,
  OfflineCard,
  ResumeKit,
  SettingsNoteCard,
  SigninNudge,
  UpdateCard,
} from "./cards";
import { focusReturnTarget, RETURN_FOCUS, returnFocusKeyOf, useFocusSuccessor } from "./focus";
import { badgeText, bellLabel, paceRingFraction, WEB_APP_HOST, WEB_APP_URL } from "./format";
import { Icon } from "./icons";
import { withNames } from "./names";
import { NeedsYouTab } from "./needsyou";
import { NoticesPopover } from "./notices";
import { PasswordForm, PasswordsScreen, SettingsBlock, UnpairSheet, type FormTarget } from "./settings";
import { onOpenPasswordForm } from "./signals";
import { EmptyState, LiveRegion, Mascot, Screen, Skeleton, SkeletonList, useEscape } from "./shared";
import { onShownChange, seenSinceShown } from "./shown";
import type { LogMark, LogRow, PanelView, QueueRow, Tab } from "./types";

type SubScreen =
  // `returnTo`: the control of the passwords screen that opened the form it comes back from.
  | { kind: "passwords"; returnTo?: string | null }
  | { kind: "form"; target: FormTarget; from: "main" | "passwords"; serial: number }
  | { kind: "unpair" }
  | null;

const TAB_LABELS: { tab: Tab; label: string }[] = [
  { tab: "queue", label: "Queue" },
  { tab: "today", label: "Journey" },
  { tab: "skipped", label: "Skipped" },
  { tab: "needs_you", label: "Needs you" },
];

export function MainPanel({
  view,
  activeTab,
  onChooseTab,
}: {
  view: PanelView;
  activeTab: Tab;
  onChooseTab: (tab: Tab) => void;
}) {
  const [expandedByPerson, setExpandedByPerson] = useState(false);
  const [popoverOpen, setPopoverOpen] = useState(false);
  const [sub, setSub] = useState<SubScreen>(null);
  const formSerial = useRef(0);
  const offline = view.connection === "offline";
  const screen = useRef<HTMLElement>(null);
  const bell = useRef<HTMLButtonElement>(null);
  const headline = useRef<HTMLHeadingElement>(null);
  const popoverShown = useRef(popoverOpen);
  popoverShown.current = popoverOpen;
  const subShown = useRef(sub);
  subShown.current = sub;
  // The control of the main content that opened the sub-screens, focused again when they close.
  const returnFocus = useRef<string | null>(null);
  const returning = useRef(false);

  // Opening from the main content notes what opened it; moves between sub-screens keep that. A given
  // opener stands for one outside the main content.
  const openSub = (next: SubScreen, opener?: string | null) => {
    if (opener !== undefined) returnFocus.current = opener;
    else if (subShown.current === null) returnFocus.current = returnFocusKeyOf(document.activeElement);
    setSub(next);
  };
  const closeSub = () => {
    returning.current = true;
    setSub(null);
  };
  useEffect(() => {
    if (sub !== null || !returning.current) return;
    returning.current = false;
    if (!focusReturnTarget(screen.current, returnFocus.current)) headline.current?.focus();
  }, [sub]);

  // The control of the passwords screen that opened the form, focused again when the form goes back.
  const formOpener = useRef<string | null>(null);
  const openForm = (target: FormTarget, from: "main" | "passwords", opener?: string | null) => {
    formSerial.current += 1;
    if (from === "passwords") formOpener.current = returnFocusKeyOf(document.activeElement);
    openSub({ kind: "form", target, from, serial: formSerial.current }, opener);
  };

  useEffect(
    () =>
      onOpenPasswordForm((host) => {
        // From a notice the popover closes with it: the bell opened what the form came from.
        const opener = popoverShown.current ? "bell" : returnFocusKeyOf(document.activeElement);
        setPopoverOpen(false);
        openForm({ mode: "add", host: host ?? "", username: "" }, "main", opener);
      }),
    [],
  );

  useEscape(
    popoverOpen
      ? () => {
          setPopoverOpen(false);
          bell.current?.focus();
        }
      : null,
  );

  // Going offline blocks the panel body: a focus inside it goes to the offline card's Retry now, which
  // comes with it. Where the focus was is read before the change is drawn.
  const body = useRef<HTMLDivElement>(null);
  const wasOffline = useRef(offline);
  const toRetry = useRef(false);
  if (offline !== wasOffline.current) {
    toRetry.current = offline && (body.current?.contains(document.activeElement) ?? false);
    wasOffline.current = offline;
  }
  useLayoutEffect(() => {
    if (toRetry.current) screen.current?.querySelector<HTMLElement>(".offline-card button")?.focus();
    toRetry.current = false;
  }, [offline]);

  const fixed = !view.current || view.current.handoff || offline;
  const expanded = expandedByPerson || fixed;
  const badge = badgeText(view.notices_unread);

  return (
    <Screen name="panel" class="main-panel" boxRef={screen}>
      <div class="panel-frame" {...dragRegion}>
        <header class={view.subhead ? "panel-header tall" : "panel-header"} {...dragRegion}>
          <Mascot />
          <div class="headline" {...dragRegion}>
            <h1 ref={headline} tabIndex={-1}>
              {view.headline}
            </h1>
            {view.subhead && <p class="subhead">{view.subhead}</p>}
            <div class="header-actions">
              <button
                ref={bell}
                type="button"
                class="icon-button bell"
                aria-label={bellLabel(view.notices_unread)}
                aria-expanded={popoverOpen}
                onClick={() => setPopoverOpen((open) => !open)}
                {...{ [RETURN_FOCUS]: "bell" }}
              >
                <Icon name="bell" size={18} />
                {badge && <span class="badge tone-warning-fill">{badge}</span>}
              </button>
              {view.run_state !== "error" && (
                <button
                  type="button"
                  class="pill pause-pill"
                  aria-pressed={view.paused}
                  onClick={() => void invoke("set_paused", { paused: !view.paused })}
                >
                  {view.paused ? "Resume" : "Pause"}
                </button>
              )}
            </div>
          </div>
        </header>

        {popoverOpen ? (
          <NoticesPopover unread={view.notices_unread} />
        ) : (
          <>
            {/* Drawn before the card comes, so the card is read out as the connection goes. */}
            <LiveRegion role="status">{offline && <OfflineCard />}</LiveRegion>
            <LiveRegion role="status">
              {view.settings_note && <SettingsNoteCard message={view.settings_note} />}
            </LiveRegion>
            {view.update && <UpdateCard update={view.update} />}
            {view.resume_breaker_message && <AddResumeCard message={view.resume_breaker_message} />}
            {view.resume_needed && <AddResumeCard message="Add your resume to start applying." />}
            <div
              ref={body}
              class={offline ? "panel-body blocked" : "panel-body"}
              inert={offline}
              aria-disabled={offline}
            >
              <JustPairedCard />
              {sub?.kind === "passwords" ? (
                <PasswordsScreen
                  unread={view.notices_unread}
                  returnTo={sub.returnTo ?? null}
                  onBack={closeSub}
                  onAdd={() => openForm({ mode: "add", host: "", username: "" }, "passwords")}
                  onUpdate={(host, username) => openForm({ mode: "update", host, username }, "passwords")}
                />
              ) : sub?.kind === "form" ? (
                <PasswordForm
                  key={sub.serial}
                  target={sub.target}
                  onClose={() =>
                    sub.from === "passwords" ? setSub({ kind: "passwords", returnTo: formOpener.current }) : closeSub()
                  }
                  onSaved={() => setSub({ kind: "passwords" })}
                />
              ) : sub?.kind === "unpair" ? (
                <UnpairSheet onClose={closeSub} />
              ) : (
                <MainContent
                  view={view}
                  expanded={expanded}
                  fixed={fixed}
                  onToggle={() => setExpandedByPerson((open) => !open)}
                  activeTab={activeTab}
                  onChooseTab={onChooseTab}
                  onOpenPasswords={() => openSub({ kind: "passwords" })}
                  onOpenUnpair={() => openSub({ kind: "unpair" })}
                />
              )}
            </div>
          </>
        )}
      </div>
    </Screen>
  );
}

function MainContent({
  view,
  expanded,
  fixed,
  onToggle,
  activeTab,
  onChooseTab,
  onOpenPasswords,
  onOpenUnpair,
}: {
  view: PanelView;
  expanded: boolean;
  fixed: boolean;
  onToggle: () => void;
  activeTab: Tab;
  onChooseTab: (tab: Tab) => void;
  onOpenPasswords: () => void;
  onOpenUnpair: () => void;
}) {
  const content = useRef<HTMLDivElement>(null);
  const selectedTab = () => content.current?.querySelector<HTMLElement>('[role="tab"][aria-selected="true"]');
  // The tabs that the current job's card opens take its focus; closing them leaves it on the card.
  const focusTabs = useRef(false);
  useEffect(() => {
    if (expanded && focusTabs.current) selectedTab()?.focus();
    focusTabs.current = false;
  }, [expanded]);
  // A row of the tab panel that goes (a needs-you row answered or skipped) passes its focus on; with no
  // row left, to the tab.
  const { holder, passOn } = useFocusSuccessor(selectedTab);
  // The tabs fade in as they take the place of the footer line before the person's eyes. A panel shown
  // expanded, or expanded while its window was hidden or just coming into view, shows them from its first
  // frame: an animation does not run in a hidden window, and would start only once the window shows,
  // over an empty body.
  const compactBefore = useRef(false);
  const fadeTabs = useRef(false);
  if (!expanded) {
    compactBefore.current = true;
    fadeTabs.current = false;
  } else if (compactBefore.current) {
    compactBefore.current = false;
    fadeTabs.current = seenSinceShown();
  }
  // The page learns that its window went a moment late: a fade begun in that moment would wait, unseen,
  // and play over an empty body at the next show. Hidden or shown, it stands finished.
  useEffect(
    () =>
      onShownChange(() => {
        for (const faded of content.current?.querySelectorAll<HTMLElement>(".fade-in") ?? [])
          for (const animation of faded.getAnimations()) animation.finish();
      }),
    [],
  );
  return (
    <div class="main-content" ref={content}>
      {view.held && <HeldJobCard held={view.held} />}
      {view.current && (
        <CurrentJobCard
          current={view.current}
          expanded={expanded}
          fixed={fixed}
          onToggle={(focused) => {
            focusTabs.current = focused && !expanded;
            onToggle();
          }}
        />
      )}
      {!expanded ? (
        <p class="footer-line muted small">
          {view.counts.queued} queued · {view.counts.today} today
        </p>
      ) : (
        <div class={fadeTabs.current ? "tabs-area fade-in" : "tabs-area"}>
          <Tabs view={view} activeTab={activeTab} onChooseTab={onChooseTab} />
          <div class="tab-scroll">
            <div
              class="tab-panel"
              role="tabpanel"
              id="tab-panel"
              aria-labelledby={`tab-${activeTab}`}
              ref={holder}
            >
              <TabContent view={view} tab={activeTab} onRowLeaving={passOn} />
            </div>
            <SettingsBlock view={view} onOpenPasswords={onOpenPasswords} onOpenUnpair={onOpenUnpair} />
            {view.google_signin_nudge && <SigninNudge nudge={view.google_signin_nudge} />}
            <ResumeKit view={view} />
          </div>
        </div>
      )}
    </div>
  );
}

function Tabs({ view, activeTab, onChooseTab }: { view: PanelView; activeTab: Tab; onChooseTab: (tab: Tab) => void }) {
  const refs = useRef<Partial<Record<Tab, HTMLButtonElement | null>>>({});
  const move = (from: number, step: number) => {
    const next = TAB_LABELS[(from + step + TAB_LABELS.length) % TAB_LABELS.length];
    if (!next) return;
    onChooseTab(next.tab);
    refs.current[next.tab]?.focus();
  };
  const needsYou = badgeText(view.needs_you.count);
  return (
    <div class="tabs" role="tablist" aria-label="Worker panel sections">
      {TAB_LABELS.map(({ tab, label }, index) => (
        <button
          key={tab}
          ref={(element) => {
            refs.current[tab] = element;
          }}
          type="button"
          role="tab"
          id={`tab-${tab}`}
          class="tab"
          aria-selected={tab === activeTab}
          aria-controls="tab-panel"
          tabIndex={tab === activeTab ? 0 : -1}
          onClick={() => onChooseTab(tab)}
          onKeyDown={(event) => {
            const steps: Record<string, number> = {
              ArrowRight: 1,
              ArrowLeft: -1,
              Home: -index,
              End: TAB_LABELS.length - 1 - index,
            };
            const step = steps[event.key];
            if (step === undefined) return;
            event.preventDefault();
            move(index, step);
          }}
        >
          {label}
          {tab === "needs_you" && needsYou && <span class="badge">{needsYou}</span>}
        </button>
      ))}
    </div>
  );
}

function TabContent({
  view,
  tab,
  onRowLeaving,
}: {
  view: PanelView;
  tab: Tab;
  onRowLeaving: (row: Element | null) => void;
}) {
  switch (tab) {
    case "queue":
      if (view.loading) return <SkeletonList count={3} />;
      if (view.queue.length === 0) {
        return (
          <EmptyState
            message="Waiting for jobs. Pick some on your phone."
            pill={{ label: `Open ${WEB_APP_HOST}`, url: WEB_APP_URL }}
          />
        );
      }
      return (
        <ul class="rows">
          {view.queue.map((row) => (
            <QueueItem key={row.pick_id} row={row} />
          ))}
        </ul>
      );
    case "today":
      if (view.loading) {
        return (
          <>
            <div class="ring-skeleton">
              <Skeleton width={120} height={120} radius={60} />
              <Skeleton width={140} height={13} />
            </div>
            <SkeletonList count={3} />
          </>
        );
      }
      return (
        <>
          <PaceRing today={view.counts.today} perHour={view.counts.per_hour} />
          {view.today.length === 0 ? (
            <EmptyState message="Nothing yet today. Applications appear here as they go out." />
          ) : (
            <LogRows rows={view.today} />
          )}
        </>
      );
    case "skipped":
      if (view.loading) return <SkeletonList count={3} />;
      if (view.skipped.length === 0) {
        return <EmptyState message="Nothing skipped. Anything the worker would have had to guess at lands here." />;
      }
      return <LogRows rows={view.skipped} />;
    case "needs_you":
      return <NeedsYouTab needsYou={view.needs_you} onRowLeaving={onRowLeaving} />;
  }
}

function QueueItem({ row }: { row: QueueRow }) {
  const tone = row.trailing_tone === "warning" ? "trailing tone-warning" : row.trailing_tone === "none" ? "trailing hidden-keep" : "trailing";
  return (
    <li class="row">
      <span class="avatar" aria-hidden="true">
        {row.letter}
      </span>
      <div class="row-text">
        <p class="row-title">{withNames(row.title, [row.title_name])}</p>
        <p class="muted small">{withNames(row.meta, [row.company])}</p>
      </div>
      <span class={tone}>{row.trailing === "" ? "\u00a0" : row.trailing}</span>
    </li>
  );
}

function LogRows({ rows }: { rows: LogRow[] }) {
  return (
    <ul class="rows">
      {rows.map((row) => (
        <li key={row.id} class="row log-row">
          <span class="log-time muted small">{row.time}</span>
          <p class="row-title">{withNames(row.text, [row.company])}</p>
          <Mark mark={row.mark} />
        </li>
      ))}
    </ul>
  );
}

const MARK_LABELS: Record<LogMark, string> = {
  receipt: "Sent",
  skipped: "Skipped",
  asked: "Asked",
  code: "Code",
};

function Mark({ mark }: { mark: LogMark }) {
  const warning = mark === "code";
  return (
    <svg
      class={warning ? "mark tone-warning" : "mark"}
      width="16"
      height="16"
      viewBox="0 0 16 16"
      role="img"
      aria-label={MARK_LABELS[mark] ?? mark}
    >
      {mark === "receipt" && <circle cx="8" cy="8" r="5" fill="currentColor" />}
      {mark !== "receipt" && <circle cx="8" cy="8" r="5" fill="none" stroke="currentColor" stroke-width="1.6" />}
      {mark === "asked" && <circle cx="8" cy="8" r="1.6" fill="currentColor" />}
      {mark === "code" && <path d="M5.5 8h5" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" />}
    </svg>
  );
}

const RING_RADIUS = 55;
const RING_CIRCUMFERENCE = 2 * Math.PI * RING_RADIUS;

export function PaceRing({ today, perHour }: { today: number; perHour: number }) {
  const fraction = paceRingFraction(today, perHour);
  return (
    <figure class="pace-ring">
      <div class="ring-box">
        <svg width="120" height="120" viewBox="0 0 120 120" aria-hidden="true">
          <circle class="ring-track" cx="60" cy="60" r={RING_RADIUS} fill="none" stroke-width="10" />
          <circle
            class="ring-arc"
            cx="60"
            cy="60"
            r={RING_RADIUS}
            fill="none"
            stroke-width="10"
            stroke-linecap="round"
            stroke-dasharray={`${fraction * RING_CIRCUMFERENCE} ${RING_CIRCUMFERENCE}`}
            transform="rotate(-90 60 60)"
            visibility={fraction > 0 ? "visible" : "hidden"}
            data-fraction={fraction}
          />
        </svg>
        <span class="ring-count">{today}</span>
      </div>
      <figcaption class="muted small">
        today · {perHour} per hour
      </figcaption>
    </figure>
  );
}

