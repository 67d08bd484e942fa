# Sourced by the bench scripts: waits (up to a minute) until the worker with the given process id has
# published its tray item on the session bus, which set-up does once the panel's application runs.
wait_for_tray_item() {
  local item="org.kde.StatusNotifierItem-$1-1"
  for _ in $(seq 600); do
    if gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.ListNames 2>/dev/null | grep -q "'$item'"; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}
