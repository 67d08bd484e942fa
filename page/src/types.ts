// The records the worker sends the page: the panel view it pushes and the replies of its commands.

export type Screen = "pairing" | "panel" | "setup" | "onboarding";
export type Tab = "queue" | "today" | "skipped" | "needs_you";
export const TABS: readonly Tab[] = ["queue", "today", "skipped", "needs_you"];

export interface CurrentJob {
  title: string;
  status_line: string;
  progress: number | null;
  note: string | null;
  handoff: boolean;
  // The name `title` gives (the company, or the job for a hand-off), as written there.
  title_name?: string | null;
}

export interface HeldCard {
  line: string;
  urgent: boolean;
  awaiting_code: boolean;
  // The company's name as `line` begins with it; null when it names none.
  company?: string | null;
}

export interface QueueRow {
  pick_id: string;
  letter: string;
  title: string;
  meta: string;
  trailing: string;
  trailing_tone: "steel" | "warning" | "none";
  // The name `title` gives (the company, or the job for a hand-off) and the company `meta` begins with.
  title_name?: string | null;
  company?: string | null;
}

export type LogMark = "receipt" | "skipped" | "asked" | "code";

export interface LogRow {
  id: string;
  time: string;
  text: string;
  mark: LogMark;
  // The company `text` names, as written there.
  company?: string | null;
}

export interface PanelCounts {
  queued: number;
  today: number;
  per_hour: number;
}

export interface PanelSettings {
  keep_awake: boolean;
  pace_per_hour: number;
  auto_mode: boolean;
}

export interface PairingView {
  submitting: boolean;
  error_code: string | null;
}

export interface ResumeRendition {
  id: string;
  name: string;
  version: number;
  sha256: string;
  format: string;
  on_this_device: boolean;
  sync_state: "local" | "no_bytes" | "pending" | string;
  used_for_applications: boolean;
  chosen: boolean;
}

export interface PanelCard {
  title: string;
  body: string;
}

export interface SetupView {
  headline: string;
  body: string;
  percent: number | null;
  error_code: string | null;
  busy: boolean;
}

export type AnswerLayout = "none" | "text" | "yes_no" | "select" | "date" | "multi" | "chips";

export interface ParkOption {
  value: string;
  label: string;
}

export interface NeedsYouCard {
  pick_id: string;
  role: string;
  company: string;
  reason_text: string;
  question_text: string | null;
  parked_ago: string;
  handed_off: boolean;
  original_reason_text: string | null;
  kind_chip: string | null;
  needs_resume: boolean;
  account_wall: boolean;
  portal_host: string | null;
  answer_layout: AnswerLayout;
  options: ParkOption[];
  show_it: boolean;
  kind: string | null;
  question_id: string | null;
}

export interface NeedsYouView {
  rows: NeedsYouCard[];
  count: number;
  offline: boolean;
  loading: boolean;
}

export interface UpdateView {
  version: string;
  notes: string;
  downloading: boolean;
  ready: boolean;
  error_code: string | null;
  busy: boolean;
}

export interface PanelView {
  screen: Screen;
  connection: "online" | "offline";
  run_state: "idle" | "filling" | "paused" | "error";
  paused: boolean;
  headline: string;
  subhead: string | null;
  current: CurrentJob | null;
  held: HeldCard | null;
  queue: QueueRow[];
  today: LogRow[];
  skipped: LogRow[];
  counts: PanelCounts;
  settings: PanelSettings;
  pairing: PairingView;
  error_code: string | null;
  loading: boolean;
  resume_kit: ResumeRendition[];
  resume_kit_busy: boolean;
  resume_kit_loading: boolean;
  resume_kit_error: string | null;
  resume_kit_banner: PanelCard | null;
  resume_breaker_message: string | null;
  setup: SetupView | null;
  needs_you: NeedsYouView;
  active_tab: Tab;
  google_signin_nudge: PanelCard | null;
  update: UpdateView | null;
  notices_unread: number;
  resume_needed: boolean;
  settings_note: string | null;
}

export interface NoticeRow {
  id: string;
  kind: string;
  severity: "needs_you" | "info";
  title: string;
  detail: string | null;
  ago: string;
  read: boolean;
  link: { pick_id: string } | null;
  resolved: boolean;
  portal_host: string | null;
  // The names (a company, a job, a site) its title and detail give, as written there.
  names?: string[];
}

export type PortalStatus = "ok" | "failed" | "never" | "signing_in";

export interface PortalRow {
  host: string;
  username: string;
  status: PortalStatus | string;
  reason?: string | null;
  source: "panel" | "phone" | "web" | string;
  updated_at: string;
}

export interface ChecklistItem {
  label: string;
  status: "ok" | "warn" | "fail" | "checking";
  detail: string;
  action_label: string | null;
  action_url: string | null;
}

// The crash marker's fields; the page only shows them as JSON.
export type CrashRecord = Record<string, unknown>;
