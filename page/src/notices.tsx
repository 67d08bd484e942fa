// The notices popover behind the bell: the list fetched when it opens, with per-row menus and actions.

import { useEffect, useState } from "preact/hooks";

import { invoke, invokeQuietly } from "./bridge";
import { Icon } from "./icons";
import { OptionsMenu } from "./menu";
import { raiseOpenPasswordForm } from "./signals";
import { Mascot, Skeleton, Spinner, useAlive } from "./shared";
import type { NoticeRow } from "./types";

const ALERT_KINDS = new Set(["pairing_lost", "sidecar_crash"]);
const PASSWORD_KINDS = new Set(["lockbox_returned", "lockbox_failed"]);

export function NoticesPopover() {
  const [rows, setRows] = useState<NoticeRow[] | null>(null);
  const alive = useAlive();

  useEffect(() => {
    void invoke("notices_list").then((list) => {
      if (alive.current) setRows(Array.isArray(list) ? list : []);
    });
  }, [alive]);

  const unread = rows?.filter((row) => !row.read).length ?? 0;
  const markAll = () => {
    if (rows === null) return;
    setRows(rows.map((row) => ({ ...row, read: true })));
    invokeQuietly("notices_mark_all_read");
  };

  return (
    <section class="popover" aria-label="Notifications">
      <div class="popover-head">
        <h2>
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
          rows.map((row) => <NoticeItem key={row.id} row={row} />)
        )}
      </div>
    </section>
  );
}

function NoticeItem({ row }: { row: NoticeRow }) {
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
    <article class="notice-row">
      <span class={alert ? "notice-glyph tone-error" : "notice-glyph muted"}>
        <Icon name={row.severity === "info" ? "info" : "warningCircle"} size={18} />
      </span>
      <div class="notice-text">
        <div class="notice-title-line">
          <p class="notice-title">{row.title}</p>
          {!row.read && !row.resolved && <span class="unread-dot" role="img" aria-label="Unread" />}
          <OptionsMenu
            label="Notification options"
            items={[
              {
                key: "read",
                label: row.read ? "Mark unread" : "Mark read",
                onChoose: () => invokeQuietly("notices_mark_read", { id: row.id, read: !row.read }),
              },
              { key: "delete", label: "Delete", onChoose: () => invokeQuietly("notices_dismiss", { id: row.id }) },
            ]}
          />
        </div>
        {row.detail && <p class="small">{row.detail}</p>}
        <p class="muted small">{row.ago}</p>
        {PASSWORD_KINDS.has(row.kind) && (
          <button type="button" class="button small" onClick={() => raiseOpenPasswordForm(row.portal_host ?? null)}>
            Add password
          </button>
        )}
        {row.kind === "sidecar_crash" && (
          <button type="button" class="button small" disabled={sending} onClick={send}>
            {sending ? (
              <>
                <Spinner /> Sending…
              </>
            ) : (
              "Send to Ombrel"
            )}
          </button>
        )}
      </div>
    </article>
  );
}
