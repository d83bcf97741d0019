#!/usr/bin/env python3
"""heatspindle-soak end to end: the real soak runs the real program, and what
it says (status, summary, report, CSV, plot) is checked against what the OS
shows of its load (processes, affinity) and against faults made for real
(a killed or unpinned worker, a rival spinner, a CPU quota too small, signals, bad input).

Usage: soak_test.py --soak SOAK --program HEATSPINDLE --schema SCHEMA
                    --checker tests/soak_outputs_check.py [unittest arguments]

Every process a test starts is a descendant of this one (a child subreaper):
each test ends all of them by pid, and removes the cgroups it made.
"""

import argparse
import atexit
import csv
import ctypes
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from xml.etree import ElementTree

from proc_reading import alive, children, cpu_list

SOAK = PROGRAM = SCHEMA = CHECKER = FAULT_EXEC = None
SLOW = 1  # start-up and time-out allowances are multiplied by this (QEMU user mode: more)


# ---------------------------------------------------------------- /proc


def descendants(pid):
    found = []
    for child in children(pid):
        found += [child] + descendants(child)
    return found


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as words:
            return words.read()
    except OSError:
        return b""


def worker_index(pid):
    """N of a worker "core N" (the last two words of its command line, also
    when a binfmt_misc interpreter's words come first), else None."""
    words = cmdline(pid).decode(errors="replace").split("\0")[:-1]
    return int(words[-1]) if len(words) >= 3 and words[-2] == "core" and re.fullmatch(r"-?\d+", words[-1]) else None


def affinity(pid):
    try:
        return os.sched_getaffinity(pid)
    except OSError:
        return None


def end_everything():
    """Ends every descendant of this process by pid."""
    for _ in range(50):
        left = [pid for pid in descendants(os.getpid()) if alive(pid)]
        if not left:
            break
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.02)


def reap():
    """Reaps the load's processes that were handed to this process."""
    while True:
        try:
            if os.waitpid(-1, os.WNOHANG)[0] == 0:
                break
        except ChildProcessError:
            break


class PromptReaper:
    """While it is entered, reaps every child of this process but `keep` as
    soon as it ends, as init does with the orphans it is handed (this process
    is a child subreaper, which otherwise keeps them as zombies until reap())."""

    def __init__(self, keep):
        self.keep, self.done = keep, threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.done.is_set():
            for pid in children(os.getpid()):
                if pid != self.keep:
                    try:
                        os.waitpid(pid, os.WNOHANG)
                    except ChildProcessError:
                        pass
            time.sleep(0.001)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.done.set()
        self.thread.join()


def emulated(path):
    """Whether `path` is an ELF program of another architecture than this machine's."""
    machines = {0x3E: "x86_64", 0xB7: "aarch64"}
    with open(path, "rb") as program:
        header = program.read(20)
    if header[:4] != b"\x7fELF":
        return False
    machine = machines.get(int.from_bytes(header[18:20], "little"))
    return machine is not None and machine != os.uname().machine


# ---------------------------------------------------------------- processors


def read(path):
    try:
        with open(path, encoding="ascii") as file:
            return file.read().strip()
    except OSError:
        return ""


def mounts():
    """(kind, mount point, options) of every cgroup hierarchy."""
    with open("/proc/self/mountinfo", encoding="utf-8") as mountinfo:
        for fields in (line.split() for line in mountinfo):
            yield fields[fields.index("-") + 1], fields[4], "," + fields[-1] + ","


def own_cgroup_folders(controller):
    """The folders of this process's cgroup and its ancestors, nearest first:
    cgroup v2's, then those of the v1 hierarchy that carries `controller`."""
    v2_path = v1_path = None
    for line in read("/proc/self/cgroup").splitlines():
        _, listed, path = line.split(":", 2)
        if listed == "":
            v2_path = path
        elif controller in listed.split(","):
            v1_path = path
    for kind, point, options in mounts():
        path = v2_path if kind == "cgroup2" else v1_path if f",{controller}," in options else None
        if path is None or kind not in ("cgroup", "cgroup2") or "/.." in path:
            continue
        folder = os.path.join(point, path.lstrip("/"))
        while folder.startswith(point):
            yield folder
            folder = os.path.dirname(folder)


def processors():
    """The program's processor count and the CPUs its indices name, by its
    rules: the online CPUs in this process's cpuset; the count capped by this
    process's affinity and its cgroups' tightest CPU quota."""
    online = cpu_list(read("/sys/devices/system/cpu/online"))
    cpuset = next((cpu_list(text) for folder in own_cgroup_folders("cpuset")
                   for text in (read(f"{folder}/cpuset.cpus.effective") or read(f"{folder}/cpuset.effective_cpus"),)
                   if text), set())
    numbered = sorted(online & cpuset) or sorted(online)
    count = min(len(os.sched_getaffinity(0)), len(numbered))
    for folder in own_cgroup_folders("cpu"):
        v1 = f"{read(f'{folder}/cpu.cfs_quota_us')} {read(f'{folder}/cpu.cfs_period_us')}"
        quota, _, period = (read(f"{folder}/cpu.max") or v1).partition(" ")
        if re.fullmatch(r"\d+", quota) and re.fullmatch(r"\d+", period) and int(period) > 0:
            count = min(count, -(-int(quota) // int(period)))
    return max(count, 1), numbered


def indices():
    """The two highest processor indices and the CPUs that indices name."""
    count, numbered = processors()
    if count < 2:
        raise unittest.SkipTest(f"two processors are needed, the program counts {count}")
    return count - 2, count - 1, numbered


# ---------------------------------------------------------------- cgroups


class Cgroup:
    """A cpu cgroup of the test's own, at the root of a writable hierarchy
    (cgroup v1's cpu, else v2 with its cpu controller), as tests/e2e/posix_child.cc
    makes one. Removed by close(), once the processes in it have gone."""

    counter = 0

    def __init__(self):
        self.folder = None
        self.v2 = False
        for want_v2 in (False, True):
            for kind, point, options in mounts():
                if want_v2 and kind == "cgroup2":
                    try:
                        with open(os.path.join(point, "cgroup.controllers"), encoding="ascii") as listed:
                            if "cpu" not in listed.read().split():
                                continue
                        with open(os.path.join(point, "cgroup.subtree_control"), "w", encoding="ascii") as control:
                            control.write("+cpu")
                    except OSError:
                        continue
                elif want_v2 or kind != "cgroup" or ",cpu," not in options:
                    continue
                Cgroup.counter += 1
                # The pid alone may be another PID namespace's too: a random part as well.
                folder = os.path.join(point, f"heatspindle-soak-test-{os.getpid()}-{Cgroup.counter}-{os.urandom(4).hex()}")
                try:
                    os.mkdir(folder)
                except OSError:
                    return
                self.folder, self.v2 = folder, want_v2
                if not self.weight(100):
                    self.close()
                return

    def write(self, name, value):
        try:
            with open(os.path.join(self.folder, name), "w", encoding="ascii") as control:
                control.write(value)
            return True
        except OSError:
            return False

    def weight(self, weight):
        """cgroup v2's cpu.weight (1 to 10000); cpu.shares in v1, as the OCI
        runtimes map one to the other (2 to 262144): the highest weight is the
        highest in both, as tests/weighted.sh gives the tests."""
        if self.v2:
            return self.write("cpu.weight", str(weight))
        return self.write("cpu.shares", str(2 + (weight - 1) * 262142 // 9999))

    def quota(self, quota_us, period_us):
        if self.v2:
            return self.write("cpu.max", f"{quota_us} {period_us}")
        return self.write("cpu.cfs_period_us", str(period_us)) and self.write("cpu.cfs_quota_us", str(quota_us))

    def enter(self):
        """For preexec_fn: moves the calling process in."""
        with open(os.path.join(self.folder, "cgroup.procs"), "w", encoding="ascii") as procs:
            procs.write(str(os.getpid()))

    def leave(self):
        """Moves this process back to the hierarchy's root, then removes the cgroup."""
        try:
            with open(os.path.join(os.path.dirname(self.folder), "cgroup.procs"), "w", encoding="ascii") as procs:
                procs.write(str(os.getpid()))
        except OSError:
            pass
        self.close()

    def close(self):
        if self.folder:
            for _ in range(200):
                try:
                    os.rmdir(self.folder)
                    break
                except OSError:
                    time.sleep(0.01)
            self.folder = None


# ---------------------------------------------------------------- the soak's outputs


def read_report(path):
    with open(path, encoding="utf-8") as report:
        return json.load(report)


def report_cpus(report):
    """{cpu: entry} of the report's judged processors."""
    return {entry["cpu"]: entry for entry in report["cpus"]}


def cpu_passed(entry):
    return entry["verdict"] == "PASS"


def check_outputs(test, *arguments):
    """The outputs checker's verdict on a report (--report FILE) or a plot (--svg FILE --cpus N)."""
    checked = subprocess.run([sys.executable, CHECKER, "--schema", SCHEMA, *arguments],
                             capture_output=True, text=True, check=False)
    test.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)


def csv_cpus(path):
    with open(path, encoding="utf-8", newline="") as table:
        return {int(row["cpu"]) for row in csv.DictReader(table)}


def verdict_line(summary):
    """The summary's overall verdict line."""
    for line in summary.splitlines():
        if re.match(r"\s*(verdict|result|overall)\b.*\b(PASS|FAIL|INCOMPLETE)\b", line, re.IGNORECASE):
            return line
    return ""


# ---------------------------------------------------------------- a run


class Run:
    """The soak started with `arguments`; its load is found and watched."""

    def __init__(self, arguments, cgroup=None, sigchld_ignored=False, command=None, env=None):
        def prepare():
            if cgroup:
                cgroup.enter()
            if sigchld_ignored:
                signal.signal(signal.SIGCHLD, signal.SIG_IGN)

        self.process = subprocess.Popen(command or [SOAK] + arguments, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, preexec_fn=prepare, start_new_session=True,
                                        env=None if env is None else {**os.environ, **env})
        self.seen = set()  # every process of the load seen
        self.out = self.err = ""
        self.status = None

    def workers(self, count, timeout=10):
        """{pid: (index, affinity)} of `count` workers, once all run pinned to one CPU."""
        deadline = time.monotonic() + timeout * SLOW
        found = {}
        while time.monotonic() < deadline and self.process.poll() is None:
            load = descendants(self.process.pid)
            self.seen.update(load)
            found = {}
            for pid in load:
                index, mask = worker_index(pid), affinity(pid)
                if index is not None and alive(pid) and mask and len(mask) == 1:
                    found[pid] = (index, mask)
            if len(found) >= count:
                return found
            time.sleep(0.01)
        if self.process.poll() is not None:
            self.finish(1)
            raise AssertionError(f"the soak ended before its {count} workers were seen pinned:"
                                 f" status {self.status}\n{self.out}{self.err}")
        raise AssertionError(f"{len(found)} of {count} workers seen pinned: {found}")

    def finish(self, timeout):
        """Waits for the end: status, stdout, stderr."""
        try:
            self.out, self.err = (b.decode(errors="replace") for b in self.process.communicate(timeout=timeout * SLOW))
        except subprocess.TimeoutExpired:
            ended = self.process.poll()
            left = [pid for pid in descendants(os.getpid()) if alive(pid)]
            end_everything()
            self.process.communicate()
            if ended is not None:
                raise AssertionError(f"the soak ended ({ended}), but {left} still hold its output open") from None
            raise AssertionError(f"the soak was still running after {timeout * SLOW} s") from None
        self.status = self.process.returncode
        return self.status

    def close(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
        self.process.communicate()

    def load_left(self, within=2):
        """The load's processes still alive `within` seconds after the soak ended."""
        deadline = time.monotonic() + within * SLOW
        while True:
            left = [pid for pid in self.seen if alive(pid)]
            if not left or time.monotonic() > deadline:
                return left
            time.sleep(0.01)


class SoakTestCase(unittest.TestCase):
    def setUp(self):
        self.a, self.b, self.numbered = indices()
        self.folder = tempfile.mkdtemp(prefix="soak-test-")
        self.runs, self.made, self.spinner, self.named = [], [], None, None
        self.wrapper = []  # what the soak is started under: fault_exec and its faults
        self.extra = []  # the soak's options a fault adds
        self.addCleanup(self.end)

    def end(self):
        """Ends every process started, then removes the cgroups and files."""
        end_everything()
        for run in self.runs:
            run.close()
        if self.spinner:
            self.spinner.wait()
        reap()
        for cgroup in self.made:
            cgroup.close()
        for name in os.listdir(self.folder):
            os.unlink(os.path.join(self.folder, name))
        os.rmdir(self.folder)

    def soak(self, arguments, **how):
        run = Run(arguments, **how)
        self.runs.append(run)
        return run

    def cgroups(self, count):
        """`count` cpu cgroups, or the test skipped; it fails instead where
        cgroups should be there (as root, or when CI is set)."""
        made = [Cgroup() for _ in range(count)]
        self.made += made
        if not all(cgroup.folder for cgroup in made):
            why = "no writable cpu cgroup (cgroup v1 cpu, or v2 with its cpu controller) here"
            if os.geteuid() == 0 or os.environ.get("CI"):
                self.fail(why)
            self.skipTest(why)
        return made

    def path(self, name):
        return os.path.join(self.folder, name)

    def words(self, template):
        """`template` with {A} and {B} the test's processors, {F:name} a file in its folder."""
        return [re.sub(r"\{F:([^}]*)\}", lambda name: self.path(name[1]), word).format(A=self.a, B=self.b)
                for word in template]

    def dominant(self):
        """A cgroup whose weight outweighs the rest of this machine's load, or none."""
        cgroup = Cgroup()
        self.made.append(cgroup)
        return cgroup if cgroup.folder and cgroup.weight(10000) else None

    def context(self, run):
        return f"\nstatus {run.status}\n--- stdout\n{run.out}\n--- stderr\n{run.err}"


# ---------------------------------------------------------------- judged soaks


def soft(min_busy=25):
    """Thresholds soft enough for a machine that others load too: without a
    cgroup of its own a worker may share its CPU with another's spinner."""
    return ["--interval", "250ms", "--min-busy", str(min_busy), "--max-drop", "75"]


# A fault: made before the soak, it gives the load's cgroup and what to do
# once the workers run.
def no_fault(test):
    return test.dominant(), None


def killed_worker(test, which="a", number=signal.SIGKILL):
    def kill(workers):
        time.sleep(1.5)
        os.kill(next(pid for pid, (index, _) in workers.items() if index == getattr(test, which)), number)

    return test.dominant(), kill


def crashed_worker(test):
    """A's worker ends by SIGSEGV, as a core that computes wrong may crash its program: a FAIL."""
    return killed_worker(test, number=signal.SIGSEGV)


def killed_zombie(test):
    """B's worker crashed: the launcher waits for A's first, so B's stays a zombie, not reaped."""
    return killed_worker(test, "b", signal.SIGSEGV)


def killed_unreaped(test):
    """B's worker killed by SIGKILL from outside, its end read (a zombie): disturbed, not failed."""
    return killed_worker(test, "b")


def killed_zombie_without_pidfds(test):
    """As killed_zombie, with pidfd_open refused (before Linux 5.3, or a container's seccomp filter)."""
    test.wrapper = [FAULT_EXEC, "--fail-pidfd-open", "--"]
    return killed_zombie(test)


def unpinned_worker(test):
    def unpin(workers):
        time.sleep(1.5)
        pid = next(pid for pid, (index, _) in workers.items() if index == test.a)
        os.sched_setaffinity(pid, os.sched_getaffinity(0) | {test.numbered[test.a]})

    return test.dominant(), unpin


def rival_spinner(test):
    """A spinner pinned to A's CPU, in a cgroup as heavy as the load's: both outweigh the machine's other load."""
    load, rival = test.cgroups(2)
    assert load.weight(10000) and rival.weight(10000), "the weights could not be set"
    code = f"import os; os.sched_setaffinity(0, {{{test.numbered[test.a]}}})\nwhile True: pass"
    test.spinner = subprocess.Popen([sys.executable, "-c", code], preexec_fn=rival.enter)
    # The reason names it: its pid, its command and its user.
    test.named = f"pid {test.spinner.pid} `{os.path.basename(sys.executable)[:15]}`"
    return load, None


def quota_mid_soak(test):
    """A CPU quota of half a CPU for the two workers written into the load's cgroup 1.5 s into the
    soak (a container's limit changed under it): both CPUs are held back from outside."""
    load = test.dominant()
    if load is None:
        test.cgroups(1)  # fails or skips, saying why
    test.extra = ["--window", "1s", "--max-drop", "100"]

    def limit(_workers):
        time.sleep(1.5)
        assert load.quota(50000, 100000), "the quota could not be set"

    return load, limit


def stopped_worker(test):
    """A's worker stopped for 2 s of the soak: over the whole soak still busy
    above the threshold, in the 1 s window of the stall not."""
    test.extra = ["--window", "1s", "--max-drop", "100"]

    def stall(workers):
        pid = next(pid for pid, (index, _) in workers.items() if index == test.a)
        time.sleep(1.5)
        os.kill(pid, signal.SIGSTOP)
        time.sleep(2)
        os.kill(pid, signal.SIGCONT)

    return test.dominant(), stall


def moved_worker(test):
    """A's worker moved to B's CPU three times for 0.3 s, between two of the
    soak's readings of its affinity (every 2 s): only the kernel's migration
    count tells."""
    test.extra = ["--interval", "2s"]

    def move(workers):
        pid = next(pid for pid, (index, _) in workers.items() if index == test.a)
        time.sleep(0.2)
        for _ in range(3):
            os.sched_setaffinity(pid, {test.numbered[test.b]})
            time.sleep(0.3)
            os.sched_setaffinity(pid, {test.numbered[test.a]})
            time.sleep(0.1)

    return test.dominant(), move


def rival_after_the_baseline(test):
    """The rival spinner of A's CPU started 3 s into a 6 s soak, past its
    baseline of 1.25 s: A's work rate halves against its own baseline, while
    busy stays above its threshold (the load's cgroup keeps half the CPU)."""
    load, rival = test.cgroups(2)
    assert load.weight(10000) and rival.weight(10000), "the weights could not be set"
    test.extra = ["--window", "1s", "--min-busy", "20", "--max-drop", "30"]

    def start(_workers):
        time.sleep(3)
        code = f"import os; os.sched_setaffinity(0, {{{test.numbered[test.a]}}})\nwhile True: pass"
        test.spinner = subprocess.Popen([sys.executable, "-c", code], preexec_fn=rival.enter)

    return load, start


def round_upward(pid):
    """Sets the SSE rounding of the running process `pid` (one thread) to round
    upward from outside, as a faulty core's control state would be: ptrace
    seizes and interrupts it, its FP registers are read, MXCSR's rounding
    field (bits 13-14) set to 10, written back, and it is let go."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.ptrace.restype = ctypes.c_long
    libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]
    ptrace_getfpregs, ptrace_setfpregs, ptrace_detach, ptrace_seize, ptrace_interrupt = 14, 15, 17, 0x4206, 0x4207
    wall = 0x40000000  # __WALL

    def call(request, data=None, what=""):
        if libc.ptrace(request, pid, None, data) != 0:
            error = ctypes.get_errno()
            raise AssertionError(f"ptrace {what} of {pid}: {os.strerror(error)}")

    call(ptrace_seize, what="PTRACE_SEIZE")
    try:
        call(ptrace_interrupt, what="PTRACE_INTERRUPT")
        os.waitpid(pid, wall)
        registers = ctypes.create_string_buffer(512)  # struct user_fpregs_struct: MXCSR at byte 24
        call(ptrace_getfpregs, registers, "PTRACE_GETFPREGS")
        mxcsr = int.from_bytes(registers.raw[24:28], "little")
        registers[24:28] = ((mxcsr & ~0x6000) | 0x4000).to_bytes(4, "little")
        call(ptrace_setfpregs, registers, "PTRACE_SETFPREGS")
        call(ptrace_getfpregs, registers, "PTRACE_GETFPREGS")
        assert int.from_bytes(registers.raw[24:28], "little") & 0x6000 == 0x4000, "MXCSR was not set"
    finally:
        libc.ptrace(ptrace_detach, pid, None, None)


def rounded_upward(test):
    """A's worker made to round upward once it runs: its results differ from
    the known answer's, though it stays as busy and as fast."""
    if emulated(PROGRAM):
        test.skipTest("SKIPPED, NOT PASSED: under QEMU user mode the worker is QEMU's own process, which "
                      "computes the aarch64 worker's floating point in software: ptrace reaches QEMU's "
                      "registers, never the worker's FPCR, so no rounding of it can be changed from outside")
    if os.uname().machine != "x86_64":
        test.skipTest(f"SKIPPED, NOT PASSED: the rounding is set through x86-64's MXCSR, not on {os.uname().machine}")

    def round_up(workers):
        time.sleep(1.0)
        round_upward(next(pid for pid, (index, _) in workers.items() if index == test.a))

    return test.dominant(), round_up


PASS = ()
# name, mode, fault, --min-busy, status, {index: PASS or words one of which a reason of its holds}.
# Status 1: the CPU fell short on its own (FAIL); 4: it was disturbed from outside (INCOMPLETE), with the cause.
JUDGED = [
    ("two_cpus_pass", ["cores", "{A}", "{B}"], no_fault, 25, 0, {"{A}": PASS, "{B}": PASS}),
    # The launcher reaps A's worker at once: its end is not known, which fails it; B's it waits for.
    ("a_crashed_worker_fails_its_cpu", ["cores", "{A}", "{B}"], crashed_worker, 25, 1,
     {"{A}": ("ended at",), "{B}": PASS}),
    ("a_worker_killed_from_outside_leaves_its_cpu_incomplete", ["cores", "{A}", "{B}"], killed_unreaped, 25, 4,
     {"{A}": PASS, "{B}": ("disturbed: worker",)}),
    # (Under AddressSanitizer its handler turns the SIGSEGV into an abort: signal 6, a crash as well.)
    ("a_crashed_unreaped_worker_fails_its_cpu", ["cores", "{A}", "{B}"], killed_zombie, 25, 1,
     {"{A}": PASS, "{B}": ("killed by signal 11", "killed by signal 6")}),
    ("a_crashed_unreaped_worker_fails_its_cpu_without_pidfds", ["cores", "{A}", "{B}"], killed_zombie_without_pidfds,
     25, 1, {"{A}": PASS, "{B}": ("killed by signal 11", "killed by signal 6")}),
    ("an_unpinned_worker_leaves_its_cpu_incomplete", ["cores", "{A}", "{B}"], unpinned_worker, 25, 4,
     {"{A}": ("disturbed: not pinned",), "{B}": PASS}),
    # The rival takes about two thirds of A's CPU (its group's whole weight there,
    # against half of the load's); B keeps its CPU but for the machine's other load.
    # Another task, named: A is disturbed, not failed.
    ("a_rival_spinner_leaves_its_cpu_incomplete_and_is_named", ["cores", "{A}", "{B}"], rival_spinner, 45, 4,
     {"{A}": ("another task took",), "{B}": PASS}),
    # Busy over the whole 6 s stays near 65 %, above the 40 % threshold; its window falls to about none.
    ("a_stopped_worker_leaves_its_window_incomplete", ["cores", "{A}", "{B}"], stopped_worker, 40, 4,
     {"{A}": ("the worker was stopped for",), "{B}": PASS}),
    ("a_quota_set_mid_soak_leaves_both_cpus_incomplete", ["cores", "{A}", "{B}"], quota_mid_soak, 70, 4,
     {"{A}": ("a CPU quota held it back",), "{B}": ("a CPU quota held it back",)}),
    ("a_worker_moved_between_readings_leaves_its_cpu_incomplete", ["cores", "{A}", "{B}"], moved_worker, 25, 4,
     {"{A}": ("disturbed: ran on another processor",), "{B}": PASS}),
    # A short soak judges its rate: halved after the baseline by another task, it is disturbed.
    ("a_rate_halved_after_the_baseline_by_another_task_is_incomplete", ["cores", "{A}", "{B}"],
     rival_after_the_baseline, 20, 4, {"{A}": ("another task took",), "{B}": PASS}),
    # A CPU whose worker computes otherwise (rounding upward) fails by computed alone.
    ("a_cpu_that_computes_wrong_fails_by_computed", ["cores", "{A}", "{B}"], rounded_upward, 25, 1,
     {"{A}": ("computed a wrong result",), "{B}": PASS}),
    ("a_repeated_index_is_one_cpu_with_two_workers", ["cores", "{A}", "{A}"], no_fault, 25, 0, {"{A}": PASS}),
    ("a_negative_index_is_a_note", ["cores", "-1", "{A}"], no_fault, 25, 0, {"{A}": PASS}),
]

VERDICT_OF_STATUS = {0: "PASS", 1: "FAIL", 4: "INCOMPLETE"}


class Judged(SoakTestCase):
    def check(self, mode, fault, min_busy, status, verdicts):
        report, table, plot = self.path("report.json"), self.path("series.csv"), self.path("plot.svg")
        load_cgroup, during = fault(self)
        mode = self.words(mode)
        expected = {int(self.words([key])[0]): want for key, want in verdicts.items()}
        started = [int(word) for word in mode[1:] if int(word) >= 0]
        duration = "6s" if self.extra else "4s"
        arguments = ["--report", report, "--csv", table, "--plot", plot] + soft(min_busy) + self.extra + [duration] + mode
        run = self.soak(arguments, cgroup=load_cgroup, command=self.wrapper + [SOAK] + arguments if self.wrapper else None)
        workers = run.workers(len(started))
        # Each worker runs pinned to its index's CPU alone.
        for index, mask in workers.values():
            self.assertEqual(mask, {self.numbered[index]})
        self.assertEqual(sorted(index for index, _ in workers.values()), sorted(started))
        if during:
            during(workers)
        run.finish(60)
        context = self.context(run)
        if run.status == 0 and status != 0 and os.path.exists(report):
            # A host that steals most of the time a worker runs leaves little idle time for
            # a quota to show in: no verdict on the soak then, and it is said, not hidden.
            stolen = {entry["cpu"]: entry["steal"] for entry in read_report(report)["cpus"]}
            if any((stolen.get(index) or 0) > 0.35 for index, want in expected.items() if want != PASS):
                self.skipTest(f"SKIPPED, NOT PASSED: the host stole {stolen} of the soak's CPUs{context}")
        self.assertEqual(run.status, status, context)
        self.assertEqual(run.load_left(), [], "the load outlived the soak" + context)
        self.assertIn(VERDICT_OF_STATUS[status], verdict_line(run.out), context)

        check_outputs(self, "--report", report)
        written = read_report(report)
        self.assertEqual(written["verdict"], VERDICT_OF_STATUS[status])
        judged = report_cpus(written)
        self.assertEqual(sorted(judged), sorted(expected), context)
        for index, want in expected.items():
            entry = judged[index]
            reasons = entry["reasons"]
            if want == PASS:
                self.assertTrue(cpu_passed(entry), f"CPU {index}: {reasons}{context}")
            else:
                self.assertEqual(entry["verdict"], VERDICT_OF_STATUS[status], f"CPU {index}{context}")
                self.assertTrue(any(word in reason for reason in reasons for word in want),
                                f"CPU {index}: none of {want} in {reasons}{context}")
                failed = [name for name, rule in entry["rules"].items() if rule["status"] == "failed"]
                self.assertTrue(failed, f"CPU {index}: no rule failed: {entry['rules']}{context}")
                # Every failed rule names its cause; a disturbed CPU's are all from outside.
                causes = [entry["rules"][name].get("cause") for name in failed]
                self.assertTrue(all(causes), f"CPU {index}: a failed rule without a cause: {entry['rules']}{context}")
                self.assertEqual(any(not cause["outside"] for cause in causes), status == 1,
                                 f"CPU {index}: {causes}{context}")
                # The reason lines say it too, and name the other task where one took the CPU.
                lines = [line for line in run.out.splitlines() if line.startswith(f"CPU {index} ")]
                self.assertTrue(any(word in line for line in lines for word in want), f"CPU {index}{context}")
                if self.named and want != PASS and "another task took" in want:
                    self.assertTrue(any(self.named in line for line in lines),
                                    f"CPU {index}: {self.named} not named{context}")
                if "computed a wrong result" in want:
                    # Computed wrong, and nothing else: as busy and as fast as ever.
                    self.assertEqual(failed, ["computed"], context)
                    print("\n".join(line for line in run.out.splitlines() if "computed a wrong" in line),
                          file=sys.stderr)
            self.assertEqual(entry["rules"]["computed"]["status"], "failed" if "computed a wrong result" in want
                             else "passed", f"CPU {index}{context}")
            # The OS's own number: what the program's index names here.
            self.assertEqual(entry["os_cpu"], self.numbered[index], context)
            self.assertEqual(entry["workers"], started.count(index))
        if "-1" in mode:
            self.assertTrue(any("-1" in note for note in written["notes"]), written)
        self.assertEqual(csv_cpus(table), set(expected))
        check_outputs(self, "--svg", plot, "--cpus", str(len(expected)))


for case in JUDGED:
    setattr(Judged, "test_" + case[0], lambda self, case=case: self.check(*case[1:]))


# ---------------------------------------------------------------- ending early


class Ending(SoakTestCase):
    # signal, duration, status, the report's verdict (none: no report is written)
    CASES = [
        (signal.SIGKILL, "60s", -signal.SIGKILL, None),
        (signal.SIGHUP, "60s", 4, "INCOMPLETE"),
        (signal.SIGINT, "60s", 4, "INCOMPLETE"),
        (signal.SIGTERM, "60s", 4, "INCOMPLETE"),
        # A soak without an end of its own: its operator's stop ends it, and it passes.
        (signal.SIGTERM, "forever", 0, "PASS"),
    ]

    def test_a_signal_ends_the_soak_and_its_load(self):
        for number, duration, status, verdict in self.CASES:
            with self.subTest(signal=number.name, duration=duration):
                report = self.path("report.json")
                # No threshold that other work could cross: what a stop gives is judged by its shape.
                run = self.soak(["--report", report] + UNFAILING + [duration, "cores", str(self.a), str(self.b)],
                                cgroup=self.dominant())
                try:
                    run.workers(2)
                    time.sleep(1)
                    run.process.send_signal(number)
                    run.finish(10)
                    context = self.context(run)
                    self.assertEqual(run.status, status, context)
                    self.assertEqual(run.load_left(), [], "the load outlived the soak" + context)
                    if verdict:
                        self.assertIn(verdict, verdict_line(run.out), context)
                        if verdict == "INCOMPLETE":
                            self.assertIn("stopped early", run.out, context)
                        check_outputs(self, "--report", report)
                        written = read_report(report)
                        self.assertEqual(written["stopped_by"], number.name)
                        self.assertEqual(written["verdict"], verdict)
                        # No processor of a soak cut short is said to pass.
                        self.assertEqual({entry["verdict"] for entry in written["cpus"]}, {verdict}, context)
                finally:
                    end_everything()

    def test_the_launcher_killed_is_incomplete_on_every_cpu(self):
        # The load ends under the soak: its workers are read as they were then,
        # before the soak ends them itself, so that no CPU fails of its kills.
        # Whether a soak that sampled after its kills saw them is a race: three
        # rounds, so that such a soak is caught.
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                report = self.path(f"report-{attempt}.json")
                run = self.soak(["--report", report] + UNFAILING + ["8s", "cores", str(self.a), str(self.b)],
                                cgroup=self.dominant())
                try:
                    workers = run.workers(2)
                    time.sleep(1)
                    launcher = next(pid for pid in children(run.process.pid) if pid not in workers)
                    os.kill(launcher, signal.SIGKILL)
                    run.finish(20)
                    context = self.context(run)
                    self.assertEqual(run.status, 4, context)
                    self.assertEqual(run.load_left(), [], "the load outlived the soak" + context)
                    self.assertIn("the load ended (killed by signal 9)", verdict_line(run.out), context)
                    written = read_report(report)
                    self.assertEqual(written["verdict"], "INCOMPLETE", context)
                    self.assertEqual({entry["verdict"] for entry in written["cpus"]}, {"INCOMPLETE"}, context)
                finally:
                    end_everything()

    def test_a_stop_of_the_whole_group_fails_no_cpu(self):
        # SIGTERM to the soak, the launcher and the workers at once, as a
        # service manager stops a unit: the load's group and the soak's
        # signalled one right after the other, in either order, while every
        # orphan is reaped at once as init reaps it. Whether the soak reads its
        # workers' ends before its own stop has come is a race: several rounds.
        rounds = [("the load first", "60s", 4)] * 3 + [("the soak first", "60s", 4), ("the load first", "forever", 0)]
        for attempt, (order, duration, status) in enumerate(rounds):
            with self.subTest(attempt=attempt, order=order, duration=duration):
                report = self.path(f"group-{attempt}.json")
                run = self.soak(["--report", report] + UNFAILING + [duration, "cores", str(self.a), str(self.b)],
                                cgroup=self.dominant())
                try:
                    workers = run.workers(2)
                    time.sleep(1)
                    launcher = next(pid for pid in children(run.process.pid) if pid not in workers)
                    groups = [launcher, run.process.pid] if order == "the load first" else [run.process.pid, launcher]
                    with PromptReaper(run.process.pid):
                        os.killpg(groups[0], signal.SIGTERM)
                        if order == "the load first":
                            time.sleep(0.02)  # a service manager signals one process after another
                        try:
                            os.killpg(groups[1], signal.SIGTERM)
                        except ProcessLookupError:
                            pass  # the soak's stop has already ended its load
                        run.finish(20)
                    context = self.context(run)
                    self.assertEqual(run.status, status, context)
                    self.assertEqual(run.load_left(), [], "the load outlived the soak" + context)
                    self.assertIn("until stopped by SIGTERM" if status == 0 else "stopped early by SIGTERM",
                                  verdict_line(run.out), context)
                    written = read_report(report)
                    self.assertEqual({entry["verdict"] for entry in written["cpus"]},
                                     {"PASS" if status == 0 else "INCOMPLETE"}, context)
                    check_outputs(self, "--report", report)
                finally:
                    end_everything()

    def test_a_suspended_soak_passes_nothing_it_did_not_watch(self):
        # The soak itself stopped (SIGSTOP, as Ctrl+Z does) for 3 s: longer than
        # three intervals and half its 4 s window. A's worker stalls for 1.5 s
        # within it; judged as one interval the stretch would pass (thresholds
        # that no other work can cross, as a stall the soak did not see can
        # fail nothing either): the stretch passes nothing.
        report, plot = self.path("gap.json"), self.path("gap.svg")
        run = self.soak(["--report", report, "--plot", plot] + UNFAILING + ["--window", "4s", "10s", "cores",
                                                                             str(self.a), str(self.b)],
                        cgroup=self.dominant())
        workers = run.workers(2)
        worker = next(pid for pid, (index, _) in workers.items() if index == self.a)
        time.sleep(1)
        os.kill(run.process.pid, signal.SIGSTOP)
        try:
            time.sleep(0.75)
            os.kill(worker, signal.SIGSTOP)
            time.sleep(1.5)
        finally:
            os.kill(worker, signal.SIGCONT)
            time.sleep(0.75)
            os.kill(run.process.pid, signal.SIGCONT)
        run.finish(30)
        context = self.context(run)
        self.assertEqual(run.status, 4, context)
        line = verdict_line(run.out)
        found = re.search(r"INCOMPLETE - not watched from ([\d.]+) s to ([\d.]+) s; 2 of 2 CPUs held while watched",
                          line)
        self.assertTrue(found, context)
        self.assertGreaterEqual(float(found[2]) - float(found[1]), 2.9, context)
        written = read_report(report)
        self.assertEqual(written["verdict_line"], line.strip(), context)
        for entry in written["cpus"]:
            self.assertEqual(entry["verdict"], "INCOMPLETE", context)
            self.assertEqual(entry["rules"]["busy"]["status"], "not judged", context)
            self.assertTrue(entry["rules"]["busy"]["reasons"][0].startswith("not watched from"), context)
        check_outputs(self, "--report", report)
        check_outputs(self, "--svg", plot, "--cpus", "2")

    def test_a_soak_shorter_than_an_interval_judges_nothing(self):
        # Too short for one whole interval: nothing is judged, nothing passes or fails.
        for duration in ("1ms", "10ms"):
            with self.subTest(duration=duration):
                report = self.path(f"short-{duration}.json")
                run = self.soak(["--report", report, duration, "cores", str(self.a), str(self.b)])
                run.finish(30)
                context = self.context(run)
                self.assertEqual(run.status, 4, context)
                self.assertIn("2 of 2 CPUs not watched over a whole interval", verdict_line(run.out), context)
                self.assertEqual({entry["verdict"] for entry in read_report(report)["cpus"]}, {"INCOMPLETE"})
                check_outputs(self, "--report", report)
                end_everything()

    def test_the_soak_ends_only_its_loads_group(self):
        # The soak shares its process group with a shell that goes on after it.
        shell = f"'{SOAK}' {' '.join(UNFAILING)} 2s cores {self.a}; echo after $?"
        run = self.soak([], command=["setsid", "-w", "sh", "-c", shell])
        run.finish(40)
        self.assertIn("after 0", run.out, self.context(run))


# ---------------------------------------------------------------- SIGCHLD ignored


class InheritedSigchld(SoakTestCase):
    def test_a_real_verdict_with_sigchld_ignored(self):
        # program, status: a real load passes; one that ends at once is no pass.
        for program, status in ((None, 0), ("/bin/true", 3)):
            with self.subTest(program=program):
                options = ["--program", program] if program else []
                run = self.soak(options + UNFAILING + ["2s", "cores", str(self.a)], cgroup=self.dominant(),
                                sigchld_ignored=True)
                if program is None:
                    run.workers(1)
                run.finish(40)
                self.assertEqual(run.status, status, self.context(run))
                end_everything()


# ---------------------------------------------------------------- a program without the page


class NoPassPage(SoakTestCase):
    def test_a_program_that_takes_no_page_is_not_judged_by_computed(self):
        # Heatspindle with the page's variable unset: it loads, but counts and checks nothing.
        script, report = self.path("no-page"), self.path("report.json")
        with open(script, "w", encoding="utf-8") as body:
            body.write(f"#!/bin/sh\nunset HEATSPINDLE_PASS_PAGE\nexec '{PROGRAM}' \"$@\"\n")
        os.chmod(script, 0o755)
        run = self.soak(["--program", script, "--report", report] + UNFAILING + ["2s", "cores", str(self.a)],
                        cgroup=self.dominant())
        run.workers(1)
        run.finish(40)
        context = self.context(run)
        self.assertEqual(run.status, 0, context)
        why = "its workers ran no check: the program takes no pass page"
        self.assertIn(f": computed: {why}\n", run.out, context)
        entry = report_cpus(read_report(report))[self.a]
        self.assertEqual(entry["rules"]["computed"], {"status": "not judged", "reasons": [why]}, context)
        self.assertEqual(entry["checks"], {"checks": 0, "wrong_results": 0, "first_wrong": None}, context)


# ---------------------------------------------------------------- refused before the load


class Refused(SoakTestCase):
    def marker_program(self):
        """A program that leaves a file behind when started, then is Heatspindle."""
        script = self.path("marked")
        with open(script, "w", encoding="utf-8") as body:
            body.write(f"#!/bin/sh\ntouch '{self.path('started')}'\nexec '{PROGRAM}' \"$@\"\n")
        os.chmod(script, 0o755)
        return script

    def test_bad_input_starts_nothing(self):
        # whether the marker program is given as --program, the arguments, the
        # files of the folder that then tell the usage error (an output that
        # can be written and names no other's file)
        kept = self.path("kept.json")
        cases = [
            (True, ["--bogus", "2s", "cores", "{A}"], []),
            (True, ["2x", "cores", "{A}"], []),
            (True, ["--interval", "0", "2s", "cores", "{A}"], []),
            (True, ["--report", "/nonexistent/x.json", "2s", "cores", "{A}"], []),
            # A report that is there is replaced by the usage error when a later output is refused:
            # never left holding an earlier verdict.
            (True, ["--report", kept, "--csv", "/nonexistent/x.csv", "2s", "cores", "{A}"], ["kept.json"]),
            (True, ["--report", kept, "--plot", "{F:}", "2s", "cores", "{A}"], ["kept.json"]),
            # One file named twice, also by two spellings: neither is touched.
            (True, ["--report", "{F:x.json}", "--csv", "{F:x.json}", "2s", "cores", "{A}"], []),
            (True, ["--report", kept, "--message", "{F:../" + os.path.basename(self.folder) + "/kept.json}",
                    "2s", "cores", "{A}"], []),
            # The soak's own option after MODE: meant for it, not for the Heatspindle beside it.
            (False, ["2s", "cores", "{A}", "--report", kept], []),
            (False, ["--csv", "{F:c.csv}", "2s", "count", "1", "--message={F:m}"], ["c.csv"]),
        ]
        for marked, words, told in cases:
            with self.subTest(arguments=words):
                with open(kept, "wb") as previous:
                    previous.write(b'{"previous": true}\n')
                run = self.soak((["--program", self.marker_program()] if marked else []) + self.words(words))
                started = time.monotonic()
                # Every program the soak's children ran other than the soak itself (LeakSanitizer's
                # tracer, a clone of the soak, is one of its children in an asan build).
                own, ever = cmdline(run.process.pid), set()
                while run.process.poll() is None and time.monotonic() < started + 5 * SLOW:
                    ever.update(cmdline(child) for child in children(run.process.pid))
                    own = own or cmdline(run.process.pid)
                ever.discard(own)
                ever.discard(b"")
                run.finish(5)
                took = time.monotonic() - started
                context = self.context(run)
                self.assertEqual(run.status, 2, context)
                self.assertEqual(len(run.err.splitlines()), 1, context)
                self.assertEqual(ever, set(), "the soak started a process" + context)
                self.assertFalse(os.path.exists(self.path("started")), "the program was started" + context)
                self.assertLess(took, 1 * SLOW, context)
                if "kept.json" in told:
                    written = read_report(kept)
                    self.assertEqual((written["state"], written["status"], written["reason"]),
                                     ("not_run", 2, run.err.strip()), context)
                    check_outputs(self, "--report", kept)
                else:
                    with open(kept, "rb") as previous:
                        self.assertEqual(previous.read(), b'{"previous": true}\n', "the report was changed" + context)
                if "c.csv" in told:
                    with open(self.path("c.csv"), encoding="utf-8") as table:
                        self.assertEqual(len(table.read().splitlines()), 1, "more than the header" + context)
                self.assertEqual(sorted(os.listdir(self.folder)), sorted({"kept.json", "marked", *told}), context)
                for name in set(told) - {"kept.json"}:
                    os.unlink(self.path(name))
                if not marked:
                    self.assertIn("options come before DURATION", run.err, context)

    def test_a_cpu_quota_below_its_workers_is_could_not_run(self):
        # A container's CPU limit of 1.5 (a cgroup quota) cannot keep 2 workers busy: the soak
        # says so before it starts anything, on stderr and in its message, and judges nothing.
        # quota in µs a 100 ms period, mode, the line
        cases = [
            # (Under a quota the program counts its whole CPUs, rounded up: indices 0 and 1 are there.)
            (150000, ["cores", "0", "1"], "the CPU quota allows 1.5 CPUs for 2 workers"),
            (50000, ["count", "all"], "the CPU quota allows 0.5 CPUs for 1 worker"),
            (250000, ["cores", "0", "0", "1"], "the CPU quota allows 2.5 CPUs for 3 workers"),
        ]
        for quota, mode, line in cases:
            with self.subTest(quota=quota, mode=mode):
                (group,) = self.cgroups(1)
                self.assertTrue(group.quota(quota, 100000), "the quota could not be set")
                message, report = self.path("message"), self.path("report.json")
                run = self.soak(["--message", message, "--report", report, "5s"] + self.words(mode), cgroup=group)
                ever = set()
                while run.process.poll() is None:
                    ever.update(children(run.process.pid))
                run.finish(5)
                context = self.context(run)
                self.assertEqual(run.status, 3, context)
                self.assertEqual(run.err.strip(), "heatspindle-soak: could not run: " + line, context)
                with open(message, encoding="utf-8") as written:
                    self.assertIn(line, written.read(), context)
                # No verdict: the report says the soak did not run.
                written = read_report(report)
                self.assertEqual((written["state"], written["status"]), ("not_run", 3), context)
                self.assertNotIn("verdict", written, context)
                self.assertEqual([pid for pid in ever if worker_index(pid) is not None], [], "a worker started" + context)
                os.unlink(message)

    def test_the_programs_refusal_is_quoted(self):
        # mode arguments, the program's line, its status
        cases = [
            (["count", "x"], "No valid count, exit.", 253),
            (["core"], "Usage: Heatspindle", 1),
        ]
        for mode, line, status in cases:
            with self.subTest(mode=mode):
                run = self.soak(["5s"] + mode)
                run.finish(20)
                context = self.context(run)
                self.assertEqual(run.status, 3, context)
                said = [l for l in (run.out + run.err).splitlines() if "refused" in l]
                self.assertEqual(len(said), 1, context)
                self.assertIn(f'"{line}', said[0], context)
                self.assertRegex(said[0], rf"\bstatus {status}\)", context)


# ---------------------------------------------------------------- the output files


# Thresholds that a running load holds however busy the machine is.
UNFAILING = ["--interval", "250ms", "--min-busy", "0", "--max-drop", "100"]


class Outputs(SoakTestCase):
    def test_a_failed_write_is_status_5_and_named(self):
        # Thresholds that any load holds: a verdict of FAIL (status 1) would win over 5.
        run = self.soak(["--report", "/dev/full"] + UNFAILING + ["2s", "cores", str(self.a)], cgroup=self.dominant())
        run.finish(40)
        context = self.context(run)
        self.assertEqual(run.status, 5, context)
        self.assertIn("PASS", verdict_line(run.out), context)
        said = [line for line in run.err.splitlines() if "/dev/full" in line]
        self.assertEqual(len(said), 1, context)
        self.assertIn(os.strerror(28), said[0], context)  # ENOSPC

    def test_standard_output_that_cannot_be_written_is_status_5(self):
        # A full device: the table and verdict line are lost, and that is said.
        for words in (["--version"], UNFAILING + ["2s", "cores", str(self.a)]):
            with self.subTest(words=words):
                with open("/dev/full", "wb") as full:
                    done = subprocess.run([SOAK] + words, stdout=full, stderr=subprocess.PIPE, timeout=60 * SLOW,
                                          check=False, start_new_session=True)
                err = done.stderr.decode(errors="replace")
                self.assertEqual(done.returncode, 5, err)
                self.assertIn("cannot write standard output: " + os.strerror(28), err)
                end_everything()

    def test_a_fifo_nobody_reads_fails_its_output_and_stops_nothing(self):
        # No output waits for a reader: the CSV is refused at once (5), the
        # message is written, and a stop request is heard.
        fifo, message = self.path("unread"), self.path("m")
        os.mkfifo(fifo)
        run = self.soak(["--csv", fifo, "--message", message] + UNFAILING + ["60s", "cores", str(self.a)],
                        cgroup=self.dominant())
        run.workers(1)
        time.sleep(1)
        run.process.send_signal(signal.SIGTERM)
        run.finish(20)
        context = self.context(run)
        self.assertEqual(run.status, 5, context)
        self.assertIn(f'cannot write --csv "{fifo}": nothing reads it', run.err, context)
        with open(message, encoding="utf-8") as written:
            self.assertIn("Verdict: INCOMPLETE - stopped early by SIGTERM", written.read(), context)

    def test_a_full_disk_leaves_the_csv_at_its_last_whole_row(self):
        # RLIMIT_FSIZE fails a write past it with EFBIG, as a full disk does:
        # the CSV is cut back to its last whole row, and the failure is 5.
        table = self.path("table.csv")
        words = [FAULT_EXEC, "--file-size", "1500", "--", SOAK, "--csv", table] + UNFAILING[2:] + [
            "--interval", "100ms", "4s", "cores", str(self.a), str(self.b)]
        run = self.soak([], command=words, cgroup=self.dominant())
        run.finish(40)
        context = self.context(run)
        self.assertEqual(run.status, 5, context)
        self.assertIn(f'cannot write --csv "{table}": {os.strerror(27)}', run.err, context)  # EFBIG
        with open(table, encoding="utf-8") as written:
            text = written.read()
        self.assertTrue(text.endswith("\n"), repr(text[-80:]))
        lines = text.splitlines()
        self.assertGreater(len(lines), 2, text)
        self.assertEqual({line.count(",") for line in lines}, {lines[0].count(",")}, text)

    def running_report(self, path, run):
        """The report at `path` once the soak `run` has written it as running."""
        deadline = time.monotonic() + 10 * SLOW
        while time.monotonic() < deadline:
            try:
                written = read_report(path)
                if written.get("state") == "running":
                    return written
            except (OSError, ValueError):
                pass
            time.sleep(0.05)
        raise AssertionError(f"no running report at {path}" + self.context(run))

    def test_a_killed_soak_leaves_its_running_report_and_the_next_one_says_so(self):
        # What was there before: a finished soak's report, or none. The soak
        # writes its report as running before its load starts, so that a
        # SIGKILL at any time after leaves one, whole, never the earlier one's;
        # the next soak at the path tells of it first, and in each output.
        for previous in (b'{"previous": true}\n', None):
            with self.subTest(previous=previous):
                for name in os.listdir(self.folder):
                    os.unlink(self.path(name))
                report, junit, message = self.path("report.json"), self.path("j.xml"), self.path("m")
                if previous is not None:
                    with open(report, "wb") as file:
                        file.write(previous)
                run = self.soak(["--report", report, "--interval", "100ms", "30s", "cores", str(self.a)])
                try:
                    run.workers(1)
                    self.running_report(report, run)
                    time.sleep(0.5)
                    run.process.kill()
                    run.finish(10)
                finally:
                    end_everything()
                context = self.context(run)
                self.assertEqual(os.listdir(self.folder), ["report.json"], "a temporary file left" + context)
                left = read_report(report)
                self.assertEqual((left["state"], left["run"]["pid"], left["verdict"]),
                                 ("running", run.process.pid, "INCOMPLETE"), context)
                check_outputs(self, "--report", report)

                again = self.soak(["--report", report, "--junit", junit, "--message", message] + UNFAILING +
                                  ["1s", "cores", str(self.a)], cgroup=self.dominant())
                again.finish(30)
                context = self.context(again)
                self.assertEqual(again.status, 0, context)
                told = (f"the soak started at {left['started_at'].replace('T', ' ').replace('Z', ' UTC')} "
                        "ended without a verdict ")
                first = again.err.splitlines()[0] if again.err else ""
                self.assertTrue(first.startswith("heatspindle-soak: " + told), context)
                self.assertTrue(first.endswith(": the soak was killed"), context)
                written = read_report(report)
                self.assertEqual((written["state"], written["verdict"]), ("finished", "PASS"), context)
                self.assertEqual(written["previous"]["end"], "killed", context)
                self.assertEqual(written["previous"]["run_id"], left["run"]["id"], context)
                self.assertEqual(written["previous"]["line"], first.removeprefix("heatspindle-soak: "), context)
                check_outputs(self, "--report", report)
                with open(message, encoding="utf-8") as file:
                    self.assertIn("Previous: " + told, file.read(), context)
                root = ElementTree.parse(junit).getroot()
                (error,) = root.findall("testsuite/testcase[@name='previous soak']/error")
                self.assertEqual(error.get("type"), "killed", context)

    def test_a_soak_whose_report_another_running_soak_writes_is_refused(self):
        # Same boot, that soak's very process: it still runs, and its files are its own.
        report = self.path("report.json")
        first = self.soak(["--report", report] + UNFAILING + ["60s", "cores", str(self.a)], cgroup=self.dominant())
        try:
            first.workers(1)
            left = self.running_report(report, first)
            second = self.soak(["--report", report, "--junit", self.path("j.xml"), "2s", "cores", str(self.b)])
            second.finish(10)
            context = self.context(second)
            self.assertEqual(second.status, 2, context)
            self.assertEqual(second.err.strip(), f'heatspindle-soak: --report "{report}" is the report of a soak '
                             "that still runs: give this one another file, or end that one first", context)
            self.assertEqual(read_report(report)["run"], left["run"], "the running soak's report was changed" + context)
            self.assertFalse(os.path.exists(self.path("j.xml")), "an output was written" + context)
        finally:
            end_everything()

    def test_stale_outputs_are_replaced_when_the_soak_cannot_run(self):
        # A PASS in every output, then soaks that cannot run or are refused:
        # no output still reads PASS afterwards.
        names = {"--report": "stale.json", "--junit": "j.xml", "--message": "m", "--metrics": "m.prom",
                 "--csv": "c.csv", "--plot": "p.svg"}
        outputs = [word for option, name in names.items() for word in (option, self.path(name))]
        run = self.soak(outputs + UNFAILING + ["1s", "cores", str(self.a)], cgroup=self.dominant())
        run.finish(30)
        self.assertEqual(run.status, 0, self.context(run))
        self.assertEqual(read_report(self.path("stale.json"))["verdict"], "PASS")
        # what is added to the outputs, the status, the JUnit error's type
        cases = [
            (["--program", "/nonexistent", "2s", "cores", str(self.a)], 3, "could_not_run"),
            (["2s", "count", "0"], 3, "could_not_run"),
            (["--bogus", "2s", "cores", str(self.a)], 2, "usage_error"),
        ]
        for words, status, kind in cases:
            with self.subTest(words=words):
                again = self.soak(outputs + words)
                again.finish(30)
                context = self.context(again)
                self.assertEqual(again.status, status, context)
                line = again.err.strip()
                written = read_report(self.path("stale.json"))
                self.assertEqual((written["state"], written["status"], written["reason"]), ("not_run", status, line),
                                 context)
                check_outputs(self, "--report", self.path("stale.json"))
                suite = junitparser().JUnitXml.fromfile(self.path("j.xml"))
                (parsed,) = list(suite)
                (case,) = list(parsed)
                self.assertFalse(case.is_passed, context)
                (error,) = case.result
                self.assertIsInstance(error, junitparser().Error)
                self.assertEqual((error.type, error.message), (kind, line), context)
                with open(self.path("m"), encoding="utf-8") as file:
                    self.assertEqual(file.read(), line + "\n", context)
                with open(self.path("m.prom"), encoding="utf-8") as file:
                    metrics = file.read()
                # Each series of this run's, labelled with its id.
                self.assertRegex(metrics, r'(?m)^heatspindle_soak_state\{run="[0-9a-f]{32}",state="not_run"\} 1$',
                                 context)
                self.assertNotRegex(metrics, r'(?m)^heatspindle_soak_state\{.*state="pass"\} 1$', context)
                with open(self.path("c.csv"), encoding="utf-8") as file:
                    self.assertEqual(len(file.read().splitlines()), 1, "rows of the earlier soak" + context)
                with open(self.path("p.svg"), encoding="utf-8") as file:
                    plot = file.read()
                self.assertIn("did not run", plot, context)
                self.assertNotIn("PASS", plot, context)
                ElementTree.fromstring(plot.encode())
                self.assertEqual(sorted(os.listdir(self.folder)), sorted(names.values()), context)

    def test_the_message_says_why_on_every_exit(self):
        script = self.path("sleeper")
        with open(script, "w", encoding="utf-8") as body:
            body.write("#!/bin/sh\nexec sleep 60\n")
        os.chmod(script, 0o755)
        # arguments, status, what the stderr line and the message say
        cases = [
            (["--message", "{F:m}", "--bogus", "2s", "cores", "{A}"], 2, "unknown option"),
            (["--message", "{F:m}", "2s", "cores", "{A}", "--csv", "c"], 2, "options come before DURATION"),
            (["--message", "{F:m}", "2s", "count", "-1"], 3, "refused its arguments"),
            (["--message", "{F:m}", "--program", "/nonexistent/Heatspindle", "2s", "cores", "{A}"], 3,
             "cannot start"),
            # A program that runs and starts no worker, given a short start-up limit.
            (["--message", "{F:m}", "--start-limit", "1500ms", "--program", script, "2s", "cores", "{A}"], 3,
             "no worker started"),
        ]
        for words, status, reason in cases:
            with self.subTest(arguments=words):
                message = self.path("m")
                started = time.monotonic()
                run = self.soak(self.words(words))
                run.finish(20)
                took = time.monotonic() - started
                end_everything()
                context = self.context(run)
                self.assertEqual(run.status, status, context)
                self.assertIn(reason, run.err, context)
                with open(message, encoding="utf-8") as file:
                    written = file.read()
                self.assertEqual(written, run.err.splitlines()[0] + "\n", context)
                self.assertLess(took, 10 * SLOW, context)
                os.unlink(message)

    def test_a_mounted_file_is_written_in_place(self):
        """A file bind-mounted over another, as Kubernetes mounts /dev/termination-log: rename onto it
        fails (EBUSY), so the message is written into it, and shows in the file mounted."""
        if os.geteuid() != 0:
            self.skipTest("SKIPPED: a bind mount needs root (in a mount namespace of its own)")
        host, mounted = self.path("host-log"), self.path("termination-log")
        for name in (host, mounted):
            with open(name, "wb") as file:
                file.write(b"before\n")
        inode = os.stat(host).st_ino
        shell = (f"mount --make-rprivate / && mount --bind '{host}' '{mounted}' && "
                 f"exec '{SOAK}' --message '{mounted}' {' '.join(UNFAILING)} 2s cores {self.a}")
        run = self.soak([], command=["unshare", "-m", "sh", "-c", shell], cgroup=self.dominant())
        run.finish(40)
        context = self.context(run)
        if run.status not in (0, 1) and "mount" in run.err and os.environ.get("CI") is None:
            self.skipTest(f"SKIPPED: no bind mount here{context}")
        self.assertEqual(run.status, 0, context)
        self.assertEqual(os.stat(host).st_ino, inode, context)
        with open(host, encoding="utf-8") as file:
            self.assertIn("Verdict: PASS", file.read(), context)
        with open(mounted, "rb") as file:
            self.assertEqual(file.read(), b"before\n", "the file under the mount was changed" + context)
        self.assertEqual(sorted(os.listdir(self.folder)), ["host-log", "termination-log"], context)


# ---------------------------------------------------------------- the CPU the kernel knows


class CpusetNaming(SoakTestCase):
    def cpuset(self, cpu):
        """A cgroup v1 cpuset of `cpu` alone, removed at the end; or the test
        skipped where there is none to make (failed as root or under CI)."""
        point = next((point for kind, point, options in mounts() if kind == "cgroup" and ",cpuset," in options), None)
        folder = point and os.path.join(point, f"heatspindle-soak-test-{os.getpid()}-cpuset-{os.urandom(4).hex()}")
        try:
            os.mkdir(folder)
        except (OSError, TypeError):
            why = "no writable cgroup v1 cpuset hierarchy here"
            if os.geteuid() == 0 or os.environ.get("CI"):
                self.fail(why)
            self.skipTest(why)

        def remove():
            # Runs before the test's own end: its processes leave the cpuset first.
            end_everything()
            if self.spinner:
                self.spinner.wait()
            for _ in range(200):
                try:
                    os.rmdir(folder)
                    return
                except OSError:
                    time.sleep(0.01)

        self.addCleanup(remove)
        for name, value in (("cpuset.mems", read(os.path.join(point, "cpuset.mems"))), ("cpuset.cpus", str(cpu))):
            with open(os.path.join(folder, name), "w", encoding="ascii") as control:
                control.write(value)

        def enter():
            with open(os.path.join(folder, "cgroup.procs"), "w", encoding="ascii") as procs:
                procs.write(str(os.getpid()))

        return enter

    def test_a_cpu_is_named_by_the_kernels_number(self):
        # In a cpuset of the highest CPU alone, the program's index 0 is that
        # CPU; its worker crashed (SIGSEGV) fails it, and every output names it.
        cpu = self.numbered[-1]
        enter = self.cpuset(cpu)
        report = self.path("report.json")
        run = self.soak(["--report", report, "--interval", "250ms", "--min-busy", "0", "3s", "cores", "0"],
                        cgroup=type("InCpuset", (), {"enter": staticmethod(enter)}))
        ((pid, (index, mask)),) = run.workers(1).items()
        self.assertEqual((index, mask), (0, {cpu}))
        time.sleep(1)  # past the soak's own start
        os.kill(pid, signal.SIGSEGV)
        run.finish(40)
        context = self.context(run)
        self.assertEqual(run.status, 1, context)
        self.assertRegex(run.out, rf"\nCPU 0 \(kernel CPU {cpu}\): worker {pid} ended", context)
        row = next((line.split() for line in run.out.splitlines() if line.split()[-2:-1] == ["FAIL"]), [])
        self.assertEqual(row[:2], [str(cpu), "0"], context)
        (entry,) = read_report(report)["cpus"]
        self.assertEqual((entry["cpu"], entry["os_cpu"], entry["os_name"]), (0, cpu, f"kernel CPU {cpu}"), context)


# ---------------------------------------------------------------- JUnit XML


def junitparser():
    """Debian's python3-junitparser. A python3 of another install (pyenv, a
    virtual environment) looks for it in Debian's own folder too; without it
    the test fails, naming the package."""
    try:
        import junitparser as module  # pylint: disable=import-outside-toplevel
    except ImportError:
        sys.path.append("/usr/lib/python3/dist-packages")
        try:
            import junitparser as module  # pylint: disable=import-outside-toplevel
        except ImportError:
            raise AssertionError(f"python3-junitparser is not installed for {sys.executable}"
                                 " (apt-get install -y python3-junitparser)") from None
        finally:
            sys.path.remove("/usr/lib/python3/dist-packages")
    return module


class Junit(SoakTestCase):
    def soak_with_junit(self, duration, during, unfailing=False):
        """A soak of A and B written as JUnit XML and as the report, `during`
        done once both workers run: (run, parsed suite, XML tree, report).
        `unfailing`: with no threshold that other work could cross."""
        junit, report = self.path("soak.xml"), self.path("report.json")
        thresholds = UNFAILING if unfailing else soft()
        arguments = ["--junit", junit, "--report", report] + thresholds + [duration, "cores", str(self.a), str(self.b)]
        run = self.soak(arguments, cgroup=self.dominant())
        during(run, run.workers(2))
        run.finish(60)
        context = self.context(run)
        self.assertTrue(os.path.exists(junit), "no JUnit file" + context)
        # As a CI system reads it.
        suites = list(junitparser().JUnitXml.fromfile(junit))
        self.assertEqual(len(suites), 1, context)
        # And as XML: one suite in the root, every attribute there, the figures as properties.
        root = ElementTree.parse(junit).getroot()
        self.assertEqual(root.tag, "testsuites")
        (suite,) = root.findall("testsuite")
        self.assertLessEqual({"name", "hostname", "tests", "failures", "errors", "time", "timestamp"},
                             set(suite.attrib), context)
        properties = {p.get("name"): p.get("value") for p in suite.findall("properties/property")}
        self.assertEqual((properties["min_busy"], properties["max_rate_drop"]),
                         ("0", "1") if unfailing else ("0.25", "0.75"), context)
        for case in suite.findall("testcase"):
            self.assertTrue(case.findall("properties/property[@name='busy']"), ElementTree.tostring(case))
        return run, suites[0], suite, read_report(report)

    def check_suite(self, parsed, written):
        """The suite against the soak's own report: names, host, counts, times."""
        self.assertEqual(parsed.name, f"heatspindle-soak cores {self.a} {self.b}")
        self.assertEqual(parsed.hostname, written["host"])
        self.assertEqual(parsed.tests, 2)
        self.assertAlmostEqual(float(parsed.time), written["ran_s"], delta=0.002)
        self.assertEqual(parsed.timestamp, written["started_at"])
        self.assertTrue(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", parsed.timestamp), parsed.timestamp)
        cases = {case.name: case for case in parsed}
        names = {entry["cpu"]: f"CPU {entry['cpu']} ({entry['os_name']})" for entry in written["cpus"]}
        self.assertEqual(set(cases), set(names.values()))
        return {cpu: cases[name] for cpu, name in names.items()}

    def test_a_crashed_worker_is_a_failing_testcase(self):
        def kill(_run, workers):
            time.sleep(1.5)
            os.kill(next(pid for pid, (index, _) in workers.items() if index == self.a), signal.SIGSEGV)

        run, parsed, suite, written = self.soak_with_junit("4s", kill)
        context = self.context(run)
        self.assertEqual(run.status, 1, context)
        self.assertEqual((parsed.failures, parsed.errors), (1, 0), context)
        cases = self.check_suite(parsed, written)
        entries = report_cpus(written)
        failing, passing = cases[self.a], cases[self.b]
        self.assertFalse(failing.is_passed, context)
        (failure,) = failing.result
        self.assertIsInstance(failure, junitparser().Failure)
        self.assertEqual(failure.type, "ended")
        self.assertIn("ended at", failure.message)
        self.assertEqual(failure.text.splitlines(), entries[self.a]["reasons"])
        self.assertTrue(passing.is_passed, f"{passing.result}{context}")
        # A rule not judged is told in the case's output and fails nothing.
        not_judged = [name for name, rule in entries[self.b]["rules"].items() if rule["status"] == "not judged"]
        for name in not_judged:
            self.assertIn(f"Not judged: {name}: ", passing.system_out or "", context)
        busy = {case.get("name"): float(case.find("properties/property[@name='busy']").get("value"))
                for case in suite.findall("testcase")}
        self.assertAlmostEqual(busy[passing.name], entries[self.b]["busy"], places=9)

    def test_a_cut_short_soak_passes_no_testcase(self):
        def interrupt(run, _workers):
            time.sleep(1.5)
            run.process.send_signal(signal.SIGINT)

        run, parsed, _suite, written = self.soak_with_junit("60s", interrupt, unfailing=True)
        context = self.context(run)
        self.assertEqual(run.status, 4, context)
        self.assertEqual((parsed.failures, parsed.errors), (0, 2), context)
        for case in self.check_suite(parsed, written).values():
            self.assertFalse(case.is_passed, context)
            (error,) = case.result
            self.assertIsInstance(error, junitparser().Error)
            self.assertEqual(error.type, "incomplete")
            self.assertTrue(error.message.startswith("incomplete: stopped early by SIGINT after"), error.message)


# ---------------------------------------------------------------- main


def main():
    global SOAK, PROGRAM, SCHEMA, CHECKER, FAULT_EXEC, SLOW  # pylint: disable=global-statement
    parser = argparse.ArgumentParser()
    parser.add_argument("--soak", required=True)
    parser.add_argument("--program", required=True)
    parser.add_argument("--schema", required=True)
    parser.add_argument("--checker", required=True)
    parser.add_argument("--fault-exec", required=True)
    known, rest = parser.parse_known_args()
    SOAK, PROGRAM, SCHEMA, CHECKER = known.soak, known.program, known.schema, known.checker
    FAULT_EXEC = known.fault_exec
    if emulated(SOAK):
        SLOW = 6
        print(f"{SOAK} runs through QEMU user mode: start-up and time-outs allow {SLOW} times as long")
    # Orphans of the load come to this process, which ends them.
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    # This process watches the loads it starts: in a cgroup as heavy as theirs,
    # so that on a machine of 2 CPUs, both loaded, it still runs to see them.
    runner = Cgroup()
    if runner.folder and runner.weight(10000):
        runner.enter()
        atexit.register(runner.leave)
    else:
        runner.close()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
