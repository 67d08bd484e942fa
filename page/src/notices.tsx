// The notices popover behind the bell: the list fetched when it opens and whenever the pushed view's
// unread count moves, with per-row menus and actions whose results show at once.

import { useCallback, useEffect, useRef, useState } from "preact/hooks";

import { invoke } from "./bridge";
import { FOCUS_ROW, useFocusSuccessor } from "./focus";
import { Icon } from "./icons";
import { OptionsMenu } from "./menu";
import { withNames } from "./names";
import { raiseOpenPasswordForm } from "./signals";
import { Button, Mascot, Skeleton, useAlive } from "./shared";
import type { NoticeRow } from "./types";

const ALERT_KINDS = new Set(["pairing_lost", "sidecar_crash", "unpair_unfinished"]);
const PASSWORD_KINDS = new Set(["lockbox_returned", "lockbox_failed"]);

// `unread`: the pushed view's count of unread notices; a change means the list changed in the worker.
export function NoticesPopover({ unread: unreadInView }: { unread: number }) {
  const [rows, setRows] = useState<NoticeRow[] | null>(null);
  const alive = useAlive();
  const heading = useRef<HTMLHeadingElement>(null);
  // Counts the fetches and the changes made here: a list asked for before the latest of them is stale.
  const serial = useRef(0);
  const { holder } = useFocusSuccessor(() => heading.current);

  const fetchList = useCallback(() => {
    serial.current += 1;
    const asked = serial.current;
    void invoke("notices_list").then((list) => {
      if (alive.current && asked === serial.current) setRows(Array.isArray(list) ? list : []);
    });
  }, [alive]);
  useEffect(fetchList, [unreadInView, fetchList]);

  // A change shows at once; once the worker has made it (or refused it), the list is asked for again.
  const change = (apply: (list: NoticeRow[]) => NoticeRow[], command: () => Promise<unknown>) => {
    serial.current += 1;
    setRows((list) => (list === null ? list : apply(list)));
    command()
      .catch(() => undefined)
      .finally(() => alive.current && fetchList());
  };
  const markRead = (id: string, read: boolean) =>
    change(
      (list) => list.map((row) => (row.id === id ? { ...row, read } : row)),
      () => invoke("notices_mark_read", { id, read }),
    );
  const dismiss = (id: string) =>
    change(
      (list) => list.filter((row) => row.id !== id),
      () => invoke("notices_dismiss", { id }),
    );
  const markAll = () => {
    if (rows === null) return;
    change(
      (list) => list.map((row) => ({ ...row, read: true })),
      () => invoke("notices_mark_all_read"),
    );
  };

  const unread = rows?.filter((row) => !row.read).length ?? 0;
  return (
    <section class="popover" aria-label="Notifications" ref={holder}>
      <div class="popover-head">
        <h2 ref={heading} tabIndex={-1}>
          Notifications
          {unread > 0 && <span class="badge">{unread}</span>}
        </h2>
        {(rows === null || rows.length > 0) && (
          <button type="button" class="link-button" onClick={markAll}>
            Mark all as read
          </button>
        )}
      </div>
      <div class="popover-body">
        {rows === null ? (
          Array.from({ length: 3 }, (_, index) => (
            <div key={index} class="notice-row">
              <Skeleton width={18} height={18} radius={9} />
              <div class="skeleton-lines">
                <Skeleton width="65%" height={14} />
                <Skeleton width="90%" height={12} />
              </div>
            </div>
          ))
        ) : rows.length === 0 ? (
          <div class="all-caught-up">
            <Mascot />
            <p class="muted">All caught up. Nothing to show you right now.</p>
          </div>
        ) : (
          rows.map((row) => (
            <NoticeItem
              key={row.id}
              row={row}
              onMarkRead={(read) => markRead(row.id, read)}
              onDelete={() => dismiss(row.id)}
            />
          ))
        )}
      </div>
    </section>
  );
}

function NoticeItem({
  row,
  onMarkRead,
  onDelete,
}: {
  row: NoticeRow;
  onMarkRead: (read: boolean) => void;
  onDelete: () => void;
}) {
  const [sending, setSending] = useState(false);
  const alive = useAlive();
  const alert = !row.resolved && ALERT_KINDS.has(row.kind);

  const send = () => {
    setSending(true);
    invoke("notices_send_report", { id: row.id })
      .catch(() => undefined)
      .finally(() => alive.current && setSending(false));
  };

  return (
    <article class="notice-row" {...{ [FOCUS_ROW]: "" }}>
      <span class={alert ? "notice-glyph tone-error" : "notice-glyph muted"}>
        <Icon name={row.severity === "info" ? "info" : "warningCircle"} size={18} />
      </span>
      <div class="notice-text">
        <div class="notice-title-line">
          <p class="notice-title" dir="auto">
            {withNames(row.title, row.names ?? [])}
          </p>
          {!row.read && !row.resolved && <span class="unread-dot" role="img" aria-label="Unread" />}
          <OptionsMenu
            label="Notification options"
            items={[
              { key: "read", label: row.read ? "Mark unread" : "Mark read", onChoose: () => onMarkRead(!row.read) },
              { key: "delete", label: "Delete", onChoose: onDelete },
            ]}
          />
        </div>
        {row.detail && (
          <p class="small" dir="auto">
            {withNames(row.detail, row.names ?? [])}
          </p>
        )}
        <p class="muted small">{row.ago}</p>
        {PASSWORD_KINDS.has(row.kind) && (
          <button type="button" class="button small" onClick={() => raiseOpenPasswordForm(row.portal_host ?? null)}>
            Add password
          </button>
        )}
        {row.kind === "sidecar_crash" && (
          <Button class="button small" busy={sending} busyLabel="Sending…" busyLabelShown onClick={send}>
            Send to Ombrel
          </Button>
        )}
      </div>
    </article>
  );
}
