// Panel views for the browser tests, as the worker would push them.

// A paired worker with nothing going on.
export function quietView(overrides = {}) {
  return {
    screen: "panel",
    connection: "online",
    run_state: "idle",
    paused: false,
    headline: "Worker is on",
    subhead: null,
    current: null,
    held: null,
    queue: [],
    today: [],
    skipped: [],
    counts: { queued: 0, today: 0, per_hour: 12 },
    settings: { keep_awake: false, pace_per_hour: 12, auto_mode: true },
    pairing: { submitting: false, error_code: null },
    error_code: null,
    loading: false,
    resume_kit: [],
    resume_kit_busy: false,
    resume_kit_loading: false,
    resume_kit_error: null,
    resume_kit_banner: null,
    resume_breaker_message: null,
    setup: null,
    needs_you: { rows: [], count: 0, offline: false, loading: false },
    active_tab: "queue",
    google_signin_nudge: null,
    update: null,
    notices_unread: 0,
    resume_needed: false,
    settings_note: null,
    ...overrides,
  };
}

export const card = (overrides = {}) => ({
  pick_id: "p-1",
  role: "Product Designer",
  company: "Acme",
  reason_text: "They ask something only you can answer.",
  question_text: null,
  parked_ago: "5m ago",
  handed_off: false,
  original_reason_text: null,
  kind_chip: null,
  needs_resume: false,
  account_wall: false,
  portal_host: null,
  answer_layout: "none",
  options: [],
  show_it: false,
  kind: null,
  question_id: null,
  ...overrides,
});

export const rendition = (overrides = {}) => ({
  id: "r-1",
  name: "Jordan Lee resume.pdf",
  version: 3,
  sha256: "ab".repeat(32),
  format: "pdf",
  on_this_device: true,
  sync_state: "local",
  used_for_applications: true,
  chosen: false,
  ...overrides,
});

// A busy worker: a fill running, a hold, queue and log rows, needs-you rows, a kit, notices.
export function fullView(overrides = {}) {
  return quietView({
    run_state: "filling",
    subhead: "1 waiting for you",
    current: {
      title: "Applying to Northwind",
      status_line: "Filling in your work history",
      progress: 0.42,
      note: null,
      handoff: false,
      title_name: "Northwind",
    },
    held: { line: "Acme · 04:07 left", urgent: false, awaiting_code: false, company: "Acme" },
    queue: [
      { pick_id: "h-1", letter: "A", title: "Applying to Acme", meta: "Acme · Greenhouse", trailing: "held · 04:07", trailing_tone: "warning", title_name: "Acme", company: "Acme" },
      { pick_id: "q-1", letter: "N", title: "Applying to Northwind", meta: "Northwind · Lever", trailing: "", trailing_tone: "steel", title_name: "Northwind", company: "Northwind" },
      { pick_id: "q-2", letter: "G", title: "Getting Data Analyst ready for you", meta: "Globex · Workday", trailing: "next", trailing_tone: "steel", title_name: "Data Analyst", company: "Globex" },
      { pick_id: "q-3", letter: "I", title: "Applying to Initech", meta: "Initech · Ashby", trailing: "hidden", trailing_tone: "none", title_name: "Initech", company: "Initech" },
    ],
    today: [
      { id: "t-1", time: "09:41", text: "Sent · Umbrella Corp", mark: "receipt", company: "Umbrella Corp" },
      { id: "t-2", time: "09:12", text: "Waiting for your code · Hooli", mark: "code", company: "Hooli" },
      { id: "t-3", time: "08:55", text: "Asked you · Stark Industries", mark: "asked", company: "Stark Industries" },
      { id: "t-4", time: "08:30", text: "Sent · Wayne Enterprises", mark: "receipt", company: "Wayne Enterprises" },
    ],
    skipped: [{ id: "s-1", time: "08:02", text: "Skipped · Vandelay", mark: "skipped", company: "Vandelay" }],
    counts: { queued: 4, today: 18, per_hour: 12 },
    resume_kit: [
      rendition(),
      rendition({ id: "r-2", name: "Jordan Lee resume.docx", format: "docx", version: 1, on_this_device: false, sync_state: "no_bytes", used_for_applications: false }),
    ],
    needs_you: {
      rows: [
        card({ pick_id: "n-1", question_text: "Are you authorised to work in Canada?", answer_layout: "yes_no", kind: "boolean", kind_chip: "Yes or no", question_id: "q-auth" }),
        card({ pick_id: "n-2", role: "Staff Engineer", company: "Globex", reason_text: "They need a password for their job site.", account_wall: true, portal_host: "globex.wd5.myworkdayjobs.com", parked_ago: "1h ago" }),
      ],
      count: 2,
      offline: false,
      loading: false,
    },
    notices_unread: 3,
    ...overrides,
  });
}

export function pairingView(overrides = {}) {
  return quietView({
    screen: "pairing",
    headline: "Pair this computer",
    ...overrides,
  });
}

export const notice = (overrides = {}) => ({
  id: "00000000-0000-4000-8000-000000000001",
  kind: "receipt_failed",
  severity: "info",
  title: "A receipt could not be filed",
  detail: "Ombrel will try again.",
  ago: "5m ago",
  read: false,
  link: null,
  resolved: false,
  portal_host: null,
  names: [],
  ...overrides,
});

export const portal = (overrides = {}) => ({
  host: "acme-corp_jobs.wd1.myworkdayjobs.com",
  username: "jordan@example.com",
  status: "ok",
  source: "panel",
  updated_at: "2025-03-14T09:00:00Z",
  ...overrides,
});

// What a settled panel asks the worker for on its own: its lock code, no saved passwords, no notices.
export const idleReplies = { lock_code: { ok: { code: "7KQ2-M9XD-4RTP" } }, portal_list: { ok: [] }, notices_list: { ok: [] } };
