// The one way the page reaches the worker: its named commands, its events and the window's drag regions.
//
// The shell injects `window.ombrel` before the page runs: `invoke(command, args)` resolves with the
// command's JSON reply and rejects with its error text, `listen(event, handler)` returns the function
// that stops listening, and a mouse-down on an element marked with `data-ombrel-drag-region` (outside its
// controls) moves the undecorated window. Nothing else in the page touches `window.ombrel`.

import type {
  ChecklistItem,
  CrashRecord,
  NoticeRow,
  PanelView,
  PortalRow,
  Tab,
} from "./types";

type None = Record<string, never>;

// Every command the page calls: its arguments (keys as the worker reads them) and its reply.
export interface Commands {
  get_state: { args: None; reply: PanelView };
  get_last_crash: { args: None; reply: CrashRecord | null };
  dismiss_last_crash: { args: None; reply: null };
  send_last_crash_report: { args: None; reply: null };
  send_crash_report: { args: { message: string; stack: string | null }; reply: null };
  set_panel_height: { args: { height: number }; reply: null };
  report_panel_metrics: {
    args: { innerWidth: number; innerHeight: number; devicePixelRatio: number };
    reply: null;
  };
  retry_setup: { args: None; reply: null };
  pair: { args: { code: string }; reply: null };
  lock_code: { args: None; reply: { code: string } | null };
  open_external: { args: { url: string }; reply: null };
  get_onboarding_checklist: { args: None; reply: ChecklistItem[] };
  dismiss_onboarding: { args: None; reply: null };
  install_update: { args: None; reply: null };
  snooze_update: { args: None; reply: null };
  set_paused: { args: { paused: boolean }; reply: null };
  set_tab: { args: { tab: Tab }; reply: null };
  set_keep_awake: { args: { on: boolean }; reply: null };
  set_pace: { args: { perHour: number }; reply: null };
  retry_now: { args: None; reply: null };
  add_resume_via_dialog: { args: None; reply: null };
  remove_resume: { args: { id: string }; reply: null };
  open_google_signin: { args: None; reply: null };
  dismiss_google_signin_nudge: { args: None; reply: null };
  notices_list: { args: None; reply: NoticeRow[] };
  notices_mark_read: { args: { id: string; read: boolean }; reply: null };
  notices_mark_all_read: { args: None; reply: null };
  notices_dismiss: { args: { id: string }; reply: null };
  notices_send_report: { args: { id: string }; reply: null };
  portal_list: { args: None; reply: PortalRow[] };
  portal_save: {
    args: { input: { link_or_host: string; username: string; password: string; replace: boolean } };
    reply: PortalRow | { code: string };
  };
  portal_remove: { args: { host: string }; reply: null };
  portal_reveal: { args: { host: string }; reply: { password: string } | { code: string } };
  portal_retry: { args: { host: string }; reply: null };
  unpair_this_computer: { args: { input: { forget_passwords: boolean } }; reply: null };
  answer_parked_question: {
    args: { pickId: string; value: string; questionId?: string };
    reply: unknown;
  };
  skip_pick: { args: { pickId: string }; reply: unknown };
  hand_off_pick: { args: { pickId: string }; reply: unknown };
  focus_handoff: { args: { pickId: string }; reply: boolean };
}

export type Command = keyof Commands;

// Events the worker sends: the fresh panel view, and a request to measure the page again.
export interface Events {
  "worker://state": PanelView;
  "panel-remeasure": null;
}

interface ShellBridge {
  invoke(command: string, args?: object): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
}

function shell(): ShellBridge {
  const bridge = (window as unknown as { ombrel?: ShellBridge }).ombrel;
  if (!bridge) throw new Error("the worker's bridge is not available");
  return bridge;
}

// Calls a command; resolves with its reply, rejects with its error text.
export function invoke<C extends Command>(
  command: C,
  ...args: Commands[C]["args"] extends None ? [] : [Commands[C]["args"]]
): Promise<Commands[C]["reply"]> {
  try {
    return shell().invoke(command, args[0] ?? {}) as Promise<Commands[C]["reply"]>;
  } catch (error) {
    return Promise.reject(error);
  }
}

// Calls a command whose rejection the page ignores.
export function invokeQuietly<C extends Command>(
  command: C,
  ...args: Commands[C]["args"] extends None ? [] : [Commands[C]["args"]]
): void {
  invoke(command, ...args).catch(() => undefined);
}

// Listens to an event for as long as the returned function is not called.
export function listen<E extends keyof Events>(event: E, handler: (payload: Events[E]) => void): () => void {
  return shell().listen(event, handler as (payload: unknown) => void);
}

// Spread onto an element to let a press on it (outside its controls) move the window.
export const dragRegion = { "data-ombrel-drag-region": "" } as const;
