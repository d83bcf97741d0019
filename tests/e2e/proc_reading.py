"""What /proc tells of a process, and the CPUs of a kernel CPU list, for the end-to-end tests in Python."""

import os


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command name, or None once gone."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as stat:
            return stat.read().rsplit(")", 1)[1].split()
    except OSError:
        return None


def start_time(pid):
    """The start time of `pid` (in clock ticks since boot, as text), or None once gone."""
    fields = stat_fields(pid)
    return fields[19] if fields else None


def alive(pid, started=None):
    """True while `pid` exists and is no zombie; with `started`, the same process started then."""
    fields = stat_fields(pid)
    return fields is not None and fields[0] not in "ZX" and (started is None or fields[19] == started)


def children(pid):
    """The processes `pid` has started and not yet reaped (every thread's), in ascending order."""
    found = set()
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children", encoding="ascii") as listing:
                found.update(int(word) for word in listing.read().split())
    except OSError:
        pass
    return sorted(found)


def children_started(parent):
    """Live processes whose parent is `parent`, with their start times."""
    found = {}
    for child in children(parent):
        fields = stat_fields(child)
        if fields and fields[0] not in "ZX":
            found[child] = fields[19]
    return found


def pinned(pid):
    """True once `pid` may run on one processor only."""
    try:
        return len(os.sched_getaffinity(pid)) == 1
    except OSError:
        return False


def cpu_list(text):
    """The CPUs of a kernel CPU list ("0-3,8"), as a set."""
    cpus = set()
    for part in text.strip().split(","):
        if part:
            first, _, last = part.partition("-")
            cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def sanitized(path):
    """Whether the program at `path` is built with AddressSanitizer."""
    with open(path, "rb") as program:
        return b"__asan_init" in program.read()


def emulated(path):
    """Whether `path` is an ELF program of another architecture than this machine's (run by QEMU)."""
    machines = {0x3E: "x86_64", 0xB7: "aarch64"}
    with open(path, "rb") as program:
        header = program.read(20)
    machine = machines.get(int.from_bytes(header[18:20], "little")) if header[:4] == b"\x7fELF" else None
    return machine is not None and machine != os.uname().machine
