#!/usr/bin/env python3
"""Whole-program benchmark: how fully and how cheaply Heatspindle loads
processors, side by side with stress-ng and with the limits of this machine.

Every process it starts runs in a process group of its own and is ended
before the script exits, also when a measurement fails.

  bench/whole_program.py [--smoke] [--json FILE]
"""

import argparse
import contextlib
import json
import os
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NATIVE = os.path.join(ROOT, "build", "native")
EXE = os.path.join(NATIVE, "Heatspindle")
TOOL = os.path.join(NATIVE, "bench", "bench_tool")
TRIVIAL = os.path.join(NATIVE, "bench", "trivial_exit")
HOT_PATH = os.path.join(NATIVE, "bench", "hot_path_bench")
WINDOWS_EXE = os.path.join(ROOT, "build", "windows", "Heatspindle.exe")
TICK = os.sysconf("SC_CLK_TCK")

STARTED = []  # process groups this script started


def start(argv, env=None):
    process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True, env=env)
    STARTED.append(process)
    return process


def end(process):
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()
    # Orphaned group members (workers of a killed launcher) go with the group.
    deadline = time.monotonic() + 5
    while group_members(process.pid) and time.monotonic() < deadline:
        time.sleep(0.01)
    if process in STARTED:
        STARTED.remove(process)


@contextlib.contextmanager
def running(argv, env=None):
    """A started process group, ended on leaving the block, also on failure."""
    process = start(argv, env)
    try:
        yield process
    finally:
        end(process)


def end_all():
    for process in list(STARTED):
        end(process)


# ---- /proc readings ----

def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def stat_fields(pid):
    """The fields of /proc/<pid>/stat after the name, numbered from 3 as in proc(5)."""
    text = read(f"/proc/{pid}/stat").decode(errors="replace")
    if ")" not in text:
        return None
    fields = text[text.rindex(")") + 2:].split()
    return {number: value for number, value in enumerate(fields, start=3)}


def cpu_seconds(pid):
    """CPU time of `pid`: the scheduler's nanoseconds, finer than the utime/stime ticks."""
    text = read(f"/proc/{pid}/schedstat").split()
    if text:
        return int(text[0]) / 1e9
    fields = stat_fields(pid)
    return (int(fields[14]) + int(fields[15])) / TICK if fields else 0.0


def live_pids():
    return [int(name) for name in os.listdir("/proc") if name.isdigit()]


def group_members(group):
    members = []
    for pid in live_pids():
        fields = stat_fields(pid)
        if fields and int(fields[5]) == group and fields[3] not in ("Z", "X"):
            members.append(pid)
    return sorted(members)


def argv_of(pid):
    return [word.decode(errors="replace") for word in read(f"/proc/{pid}/cmdline").split(b"\0") if word]


def allowed_cpus(pid):
    try:
        return os.sched_getaffinity(pid)
    except OSError:
        return set()


def memory_kb(pid):
    values = {}
    for line in read(f"/proc/{pid}/smaps_rollup").decode().splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[0] in ("Rss:", "Pss:"):
            values[parts[0][:-1]] = int(parts[1])
    return values.get("Pss", 0), values.get("Rss", 0)


def cpu_busy_ticks():
    """Per CPU: (busy, total, steal) ticks from /proc/stat."""
    result = {}
    for line in read("/proc/stat").decode().splitlines():
        if line.startswith("cpu") and line[3:4].isdigit():
            parts = line.split()
            values = [int(v) for v in parts[1:]]
            idle = values[3] + values[4]
            steal = values[7] if len(values) > 7 else 0
            result[int(parts[0][3:])] = (sum(values) - idle, sum(values), steal)
    return result


def user_system_seconds(pid):
    fields = stat_fields(pid)
    return (int(fields[14]) / TICK, int(fields[15]) / TICK) if fields else (0.0, 0.0)


def children_of(pid):
    """The launcher's children, read cheaply from its own task folder."""
    try:
        return [int(c) for c in read(f"/proc/{pid}/task/{pid}/children").split()]
    except (ValueError, AttributeError):
        return []


# ---- measurements ----

def wait_for_workers(launcher, count, is_worker, timeout=30.0, among=None):
    """Time at which `count` children of `launcher` satisfy is_worker(pid), and those children.
    Polled every millisecond through the launcher's children file alone, so
    that the polling takes little from the start it measures."""
    among = among or children_of  # Wine's workers are not the launcher's children: its group then
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        workers = [pid for pid in among(launcher.pid) if pid != launcher.pid]
        if len(workers) >= count:
            workers = [pid for pid in workers if is_worker(pid)]
            if len(workers) >= count:
                return time.perf_counter(), workers
        time.sleep(0.001)
    raise RuntimeError(f"{count} workers did not come up")


def heatspindle_pinned(pid):
    argv = argv_of(pid)
    return len(argv) == 3 and argv[1] == "core" and allowed_cpus(pid) == {int(argv[2])}


def stress_worker(pid):
    argv = argv_of(pid)
    return bool(argv) and argv[0].startswith("stress-ng-cpu")


def window(launcher, workers, seconds):
    """Over `seconds`: each process's busy share, its user-mode share of its
    CPU time, and each CPU's load and steal share."""
    pids = workers + [launcher.pid]
    before = {pid: (cpu_seconds(pid), user_system_seconds(pid)) for pid in pids}
    cpus_before = cpu_busy_ticks()
    start = time.perf_counter()
    time.sleep(seconds)
    elapsed = time.perf_counter() - start
    after = {pid: (cpu_seconds(pid), user_system_seconds(pid)) for pid in pids}
    cpus_after = cpu_busy_ticks()
    busy, user_share = {}, {}
    for pid in pids:
        busy[pid] = (after[pid][0] - before[pid][0]) / elapsed  # scheduler nanoseconds
        user = after[pid][1][0] - before[pid][1][0]  # ticks: the user/system split
        system = after[pid][1][1] - before[pid][1][1]
        user_share[pid] = user / (user + system) if user + system > 0 else None
    per_cpu, steal = {}, {}
    for cpu, (busy_after, total_after, steal_after) in cpus_after.items():
        busy_before, total_before, steal_before = cpus_before.get(cpu, (0, 0, 0))
        total = total_after - total_before
        per_cpu[cpu] = (busy_after - busy_before) / total if total else 0.0
        steal[cpu] = (steal_after - steal_before) / total if total else 0.0
    return busy, user_share, per_cpu, steal


def pinned_cpu(pid):
    cpus = allowed_cpus(pid)
    return next(iter(cpus)) if len(cpus) == 1 else None


def load_run(argv, count, is_worker, targeted, seconds):
    start_time = time.perf_counter()
    with running(argv) as launcher:
        ready, workers = wait_for_workers(launcher, count, is_worker)
        busy, user_share, per_cpu, steal = window(launcher, workers, seconds)
        worker_busy = [busy[pid] for pid in workers]
        # Busy net of steal: the share of the time the hypervisor gave the CPU.
        mean_steal = statistics.mean(steal[cpu] for cpu in targeted if cpu in steal)
        net = []
        for pid in workers:
            cpu = pinned_cpu(pid)
            lost = steal.get(cpu, mean_steal) if cpu is not None else mean_steal
            net.append(min(1.0, busy[pid] / (1 - lost)) if lost < 1 else 1.0)
        shares = [user_share[pid] for pid in workers if user_share[pid] is not None]
        memory = [memory_kb(pid) for pid in workers]
        others = [load for cpu, load in per_cpu.items() if cpu not in targeted]
        return {
            "ready_s": ready - start_time,
            "busy_min": min(worker_busy),
            "busy_median": statistics.median(worker_busy),
            "busy_net_min": min(net),
            "busy_net_median": statistics.median(net),
            "steal": mean_steal,
            "user_share_median": statistics.median(shares) if shares else None,
            "launcher_cpu": busy[launcher.pid],
            "targeted_cpu_load": statistics.mean(per_cpu[cpu] for cpu in targeted if cpu in per_cpu),
            "other_cpu_load": statistics.mean(others) if others else None,
            "pss_kb": statistics.median(m[0] for m in memory),
            "rss_kb": statistics.median(m[1] for m in memory),
        }


def ready_times(commands, repeats):
    """For each (argv, count, is_worker): the median time until its workers are
    up, the commands alternating, `repeats` times each."""
    times = [[] for _ in commands]
    for _ in range(repeats):
        for i, (argv, count, is_worker) in enumerate(commands):
            time.sleep(0.3)  # the machine settles after the last run's end
            start_time = time.perf_counter()
            with running(argv) as launcher:
                ready, _ = wait_for_workers(launcher, count, is_worker)
                times[i].append(ready - start_time)
    return [statistics.median(t) for t in times]


def lone_worker_memory(cpu):
    with running([EXE, "core", str(cpu)]) as process:
        time.sleep(0.3)
        return memory_kb(process.pid)


def times(argv):
    """Wall time of a run, and the CPU time of it and the children it reaped."""
    def cpu():
        usage = resource.getrusage(resource.RUSAGE_CHILDREN)
        return usage.ru_utime + usage.ru_stime
    start_time, start_cpu = time.perf_counter(), cpu()
    with running(argv) as process:
        process.wait(timeout=60)
    return time.perf_counter() - start_time, cpu() - start_cpu


def launch_run(n, repeats):
    """`cores` with n self-rejecting workers against n trivial C programs, in
    turn, so that a slow spell of the machine falls on both; the medians of
    the pairs' ratios. CPU time varies less than wall time on a loaded host."""
    ours, floor = [], []
    for _ in range(repeats):
        ours.append(times([EXE, "cores"] + ["-1"] * n))
        floor.append(times([TOOL, "spawn-floor", str(n), TRIVIAL]))
    ratio = lambda i: statistics.median(a[i] / b[i] for a, b in zip(ours, floor))
    median = lambda runs, i: statistics.median(run[i] for run in runs)
    return {"workers": n, "heatspindle_s": median(ours, 0), "spawn_floor_s": median(floor, 0),
            "over_floor": ratio(0), "heatspindle_cpu_s": median(ours, 1), "spawn_floor_cpu_s": median(floor, 1),
            "cpu_over_floor": ratio(1)}


def hot_path(smoke):
    if not os.path.exists(HOT_PATH):
        return None
    # Repetitions in random interleaved order, so that a slow spell of the
    # machine does not fall on one benchmark alone; medians compared.
    min_time = "0.02" if smoke else "0.3"
    repetitions = "3" if smoke else "15"
    result = subprocess.run([HOT_PATH, f"--benchmark_min_time={min_time}", f"--benchmark_repetitions={repetitions}",
                             "--benchmark_enable_random_interleaving=true",
                             "--benchmark_report_aggregates_only=true", "--benchmark_format=json"],
                            capture_output=True, text=True, check=True)
    rates = {}
    for entry in json.loads(result.stdout)["benchmarks"]:
        if entry.get("aggregate_name") == "median":
            rates[entry["run_name"].removeprefix("BM_")] = entry["items_per_second"]
    return rates


def wine_run(seconds):
    wine = shutil.which("wine") or shutil.which("wine64") or "/usr/lib/wine/wine64"
    if not os.path.exists(WINDOWS_EXE) or not os.path.exists(wine):
        return None
    env = dict(os.environ, WINEPREFIX=os.path.join(ROOT, "build", "windows", "wineprefix"), WINEDEBUG="-all")
    with running([wine, WINDOWS_EXE, "count", "2"], env) as launcher:
        ready_start = time.perf_counter()
        ready, workers = wait_for_workers(launcher, 2, heatspindle_pinned, timeout=60, among=group_members)
        busy, _, _, _ = window(launcher, workers, seconds)
        return {"pinned": True, "ready_s": ready - ready_start,
                "busy_min": min(busy[pid] for pid in workers),
                "busy_median": statistics.median(busy[pid] for pid in workers)}


# ---- report ----

# The goals, beside the table that checks them.
GOALS = {
    "pass_over_bare_vdso": 0.9,        # a pass costs little more than its vDSO request
    "pass_over_bare_syscall": 5.0,     # and far less than a system call
    "user_share": 0.95,                # a worker's CPU time in user mode
    "busy_net_median": 0.997,          # busy per worker, net of steal
    "busy_net_min": 0.99,
    "launcher_cpu": 0.001,             # the launcher sleeps while it waits
    "ready_over_stress": 0.8,          # all pinned, against stress-ng's workers existing
    "worker_pss_kb": 1024,
    "launch_over_floor": 1.5,          # N self-rejecting workers, against N trivial C programs
}

def percent(value):
    return "n/a" if value is None else f"{100 * value:.2f} %"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--smoke", action="store_true", help="short windows and few repeats: checks it runs")
    parser.add_argument("--launch-only", action="store_true", help="the launch rows alone")
    parser.add_argument("--json", default=os.path.join(ROOT, "build", "bench-results.json"))
    options = parser.parse_args()
    smoke = options.smoke
    seconds = 0.3 if smoke else 5.0
    repeats = 1 if smoke else 5

    cpus = sorted(os.sched_getaffinity(0))
    p = len(cpus)
    stress = shutil.which("stress-ng")
    half = cpus[:max(1, p // 2)]
    results = {"machine": {"cpus": p, "model": model_name(), "kernel": os.uname().release}, "smoke": smoke}
    # As many workers as processors, and 64.
    results["launch"] = [launch_run(n, repeats * 3) for n in sorted({p, 64})]
    if options.launch_only:
        print(report(results))
        return

    results["hot_path"] = hot_path(smoke)
    results["count_all"] = load_run([EXE, "count", "all"], p, heatspindle_pinned, set(cpus), seconds)
    # The program's index i is the i-th CPU this process may run on: the first
    # half of them are indices 0 .. len(half) - 1, whatever their numbers.
    indices = [str(i) for i in range(len(half))]
    results["cores_half"] = load_run([EXE, "cores"] + indices, len(half), heatspindle_pinned, set(half), seconds)
    starts = [([EXE, "count", "all"], p, heatspindle_pinned)]
    if stress:
        results["stress_all"] = load_run([stress, "--cpu", str(p)], p, stress_worker, set(cpus), seconds)
        results["stress_half"] = load_run(
            [stress, "--cpu", str(len(half)), "--taskset", ",".join(map(str, half))], len(half), stress_worker,
            set(half), seconds)
        starts.append(([stress, "--cpu", str(p)], p, stress_worker))
    ready = ready_times(starts, 1 if smoke else 7)
    results["ready_median_s"] = ready[0]
    results["stress_ready_median_s"] = ready[1] if stress else None
    pss, rss = lone_worker_memory(cpus[-1])
    results["lone_worker"] = {"pss_kb": pss, "rss_kb": rss}
    results["wine"] = wine_run(0.5 if smoke else 3.0)

    os.makedirs(os.path.dirname(options.json), exist_ok=True)
    with open(options.json, "w") as f:
        json.dump(results, f, indent=2)
    print(report(results))
    print(f"\nJSON: {options.json}")


def model_name():
    for line in read("/proc/cpuinfo").decode().splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return "unknown"


def load_rows(r, row):
    """The rows of the loading runs, checked against GOALS."""
    hot = r["hot_path"]
    if hot:
        passes, vdso, syscall = hot["PassWithOsRandom"], hot.get("BareVdsoRequest"), hot["BareSystemCall"]
        row("hot path (Google Benchmark): passes/s, live source", f"{passes:,.0f}", "",
            f"bare vDSO {vdso:,.0f}/s, bare system call {syscall:,.0f}/s" if vdso else
            f"bare system call {syscall:,.0f}/s", None)
        if vdso:
            row("hot path: pass ÷ bare vDSO request", f"{passes / vdso:.3f}", "",
                f"≥ {GOALS['pass_over_bare_vdso']}", passes / vdso >= GOALS["pass_over_bare_vdso"])
        row("hot path: pass ÷ bare getrandom(2)", f"{passes / syscall:.2f}", "",
            f"≥ {GOALS['pass_over_bare_syscall']}", passes / syscall >= GOALS["pass_over_bare_syscall"])
        row("hot path: passes/s with an in-memory source", f"{hot['PassWithMemorySource']:,.0f}", "", "", None)
    ours, theirs = r["count_all"], r.get("stress_all")
    stress_val = lambda key, fmt: fmt(theirs[key]) if theirs and theirs.get(key) is not None else "n/a"
    row("count all: worker CPU time in user mode, median", percent(ours["user_share_median"]),
        stress_val("user_share_median", percent), f"≥ {percent(GOALS['user_share'])}",
        ours["user_share_median"] is not None and ours["user_share_median"] >= GOALS["user_share"])
    row("count all: busy per worker, median (raw)", percent(ours["busy_median"]),
        stress_val("busy_median", percent), "100 %", None)
    row("count all: busy per worker, minimum (raw)", percent(ours["busy_min"]), stress_val("busy_min", percent),
        "100 %", None)
    row("count all: steal on the CPUs", percent(ours["steal"]), stress_val("steal", percent), "", None)
    row("count all: busy per worker net of steal, median", percent(ours["busy_net_median"]),
        stress_val("busy_net_median", percent), f"≥ {percent(GOALS['busy_net_median'])}",
        ours["busy_net_median"] >= GOALS["busy_net_median"])
    row("count all: busy per worker net of steal, minimum", percent(ours["busy_net_min"]),
        stress_val("busy_net_min", percent), f"≥ {percent(GOALS['busy_net_min'])}",
        ours["busy_net_min"] >= GOALS["busy_net_min"])
    row("count all: launcher CPU while waiting", percent(ours["launcher_cpu"]),
        stress_val("launcher_cpu", percent), "0 %", ours["launcher_cpu"] <= GOALS["launcher_cpu"])
    row("count all: load on the CPUs", percent(ours["targeted_cpu_load"]),
        stress_val("targeted_cpu_load", percent), "100 %", None)
    ready, stress_ready = r["ready_median_s"], r.get("stress_ready_median_s")
    row("count all: start until every worker pinned (ours) / exists (stress-ng), medians",
        f"{1000 * ready:.1f} ms", f"{1000 * stress_ready:.1f} ms" if stress_ready else "n/a",
        f"≤ {GOALS['ready_over_stress']} × stress-ng",
        ready <= GOALS["ready_over_stress"] * stress_ready if stress_ready else None)
    row("worker memory under count all: PSS", f"{ours['pss_kb']} kB", stress_val("pss_kb", lambda v: f"{v} kB"),
        f"≤ {GOALS['worker_pss_kb']} kB", ours["pss_kb"] <= GOALS["worker_pss_kb"])
    lone = r["lone_worker"]
    row("one worker alone (core k): PSS / RSS", f"{lone['pss_kb']} kB / {lone['rss_kb']} kB", "",
        f"≤ {GOALS['worker_pss_kb']} kB", lone["pss_kb"] <= GOALS["worker_pss_kb"])
    row("worker memory: RSS", f"{ours['rss_kb']} kB", stress_val("rss_kb", lambda v: f"{v} kB"), "", None)
    half, stress_half = r["cores_half"], r.get("stress_half")
    row("cores on half the CPUs: load on those", percent(half["targeted_cpu_load"]),
        percent(stress_half["targeted_cpu_load"]) if stress_half else "n/a", "100 %", None)
    row("cores on half the CPUs: load on the others", percent(half["other_cpu_load"]),
        percent(stress_half["other_cpu_load"]) if stress_half else "n/a", "idle", None)


def report(r):
    rows = []
    goal = lambda ok: "" if ok is None else ("met" if ok else "MISSED")

    def row(what, ours, other, limit, ok):
        rows.append(f"| {what} | {ours} | {other} | {limit} | {goal(ok)} |")

    if "count_all" in r:
        load_rows(r, row)
    for launch in r["launch"]:
        n = launch["workers"]
        row(f"launch {n} self-rejecting workers", f"{1000 * launch['heatspindle_s']:.1f} ms", "",
            f"{n} trivial dynamic C programs {1000 * launch['spawn_floor_s']:.1f} ms", None)
        row(f"launch {n} ÷ spawn floor, median of pairs", f"{launch['over_floor']:.2f}", "",
            f"≤ {GOALS['launch_over_floor']}", launch["over_floor"] <= GOALS["launch_over_floor"])
        row(f"launch {n}: CPU time, and ÷ spawn floor", f"{1000 * launch['heatspindle_cpu_s']:.1f} ms, "
            f"{launch['cpu_over_floor']:.2f}", "", f"floor {1000 * launch['spawn_floor_cpu_s']:.1f} ms", None)
    wine = r.get("wine")
    if wine:
        row("Windows build under Wine, count 2: busy median / min", f"{percent(wine['busy_median'])} / "
            f"{percent(wine['busy_min'])}", "", "pinned: yes", None)
    machine = r["machine"]
    head = (f"Machine: {machine['model']}, {machine['cpus']} CPUs, Linux {machine['kernel']}"
            + (" (smoke run: figures are not meaningful)" if r["smoke"] else ""))
    return "\n".join([head, "", "| measure | Heatspindle | stress-ng | limit / reference | goal |",
                      "|---|---|---|---|---|"] + rows)


if __name__ == "__main__":
    try:
        main()
    finally:
        end_all()
