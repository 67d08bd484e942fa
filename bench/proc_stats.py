"""Readers of /proc that the benchmarks' cost scripts share: a file's text, a process's stat fields,
CPU ticks, children, name, and its threads' wake-ups and run time."""

import os


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return None


def stat_fields(pid):
    text = read(f"/proc/{pid}/stat")
    if text is None:
        return None
    # The command name is in parentheses and may hold spaces; the fields after it are plain.
    return text[text.rindex(")") + 2:].split()


def cpu_ticks(pid):
    fields = stat_fields(pid)
    if fields is None:
        return None
    # After the name: state is field 3 of the man page, utime 14 and stime 15.
    return int(fields[11]) + int(fields[12])


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        fields = stat_fields(entry)
        if fields is not None and int(fields[1]) == pid:
            found.append(int(entry))
    return sorted(found)


def threads(pid):
    result = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return result
    for tid in tids:
        status = read(f"/proc/{pid}/task/{tid}/status")
        if status is None:
            continue
        switches = 0
        for line in status.splitlines():
            if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                switches += int(line.split()[1])
        name = (read(f"/proc/{pid}/task/{tid}/comm") or "?").strip()
        schedstat = read(f"/proc/{pid}/task/{tid}/schedstat")
        run_ns = int(schedstat.split()[0]) if schedstat else 0
        result[int(tid)] = (name, switches, run_ns)
    return result


def comm(pid):
    return (read(f"/proc/{pid}/comm") or "?").strip()
