#!/usr/bin/env python3
"""The soak's load as platform::LoadProcess starts and ends it, driven by
load_process_probe with the real program as the load: its own process group,
its output, its status (also with SIGCHLD inherited ignored), an end that
spares the starter's group, and its end with a killed soak.

Usage: load_process_test.py LOAD_PROCESS_PROBE HEATSPINDLE_EXECUTABLE
"""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from proc_reading import alive, children_started as children, pinned, start_time, stat_fields

PROBE = ""
EXE = ""
PAGE_VARIABLE = "HEATSPINDLE_PASS_PAGE"


def worker_count():
    return min(2, len(os.sched_getaffinity(0)))


def wait_for_workers(launcher, count):
    """The launcher's workers once `count` of them run pinned (10 s at most)."""
    workers = {}
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        workers = children(launcher)
        if len(workers) == count and all(map(pinned, workers)):
            return workers
        time.sleep(0.01)
    raise AssertionError(f"{len(workers)} of {count} workers started and pinned")


def environment_names(pid):
    with open(f"/proc/{pid}/environ", "rb") as environ:
        return {entry.split(b"=", 1)[0].decode() for entry in environ.read().split(b"\0") if entry}


def status_masks(pid):
    """SigBlk and SigIgn of /proc/PID/status, as numbers."""
    masks = {}
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            name, _, value = line.partition(":")
            if name in ("SigBlk", "SigIgn"):
                masks[name] = int(value, 16)
    return masks


def descriptors(pid):
    """The open descriptors of `pid`: number -> what it names."""
    folder = f"/proc/{pid}/fd"
    return {int(fd): os.readlink(f"{folder}/{fd}") for fd in os.listdir(folder)}


def emulated(pid):
    """True when QEMU user mode runs the process: its /proc shows QEMU's masks."""
    return os.path.basename(os.readlink(f"/proc/{pid}/exe")) != os.path.basename(EXE)


def wait_until_ended(processes, bound):
    """Processes ({pid: start time}) still alive after `bound` seconds."""
    deadline = time.monotonic() + bound
    while True:
        left = [pid for pid, started in processes.items() if alive(pid, started)]
        if not left or time.monotonic() > deadline:
            return left
        time.sleep(0.005)


def quietly(kill):
    """Runs `kill`; a process gone meanwhile is no failure."""
    try:
        kill()
    except ProcessLookupError:
        pass


class Probe:
    """A running load_process_probe, line by line, in a session of its own (a
    wrong group signal stays there); ended with its load by stop()."""

    def __init__(self, arguments, env=None, ignored=(), command=None):
        def preexec():
            for number in ignored:
                signal.signal(number, signal.SIG_IGN)

        self.process = subprocess.Popen(
            command or [PROBE, *arguments], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            env=env, text=True, preexec_fn=preexec, start_new_session=True)
        self.load = None
        self.load_started = None
        self.tracked = {}

    def line(self):
        return self.process.stdout.readline().rstrip("\n")

    def started(self):
        words = self.line().split()
        assert words and words[0] == "started", words
        self.load = int(words[1])
        self.load_started = start_time(self.load)
        return self.load

    def ask(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        return self.line()

    def stop(self):
        """Ends the probe and every process it started that is still there."""
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        # The load's group, by its id, only while the load still holds it.
        if self.load is not None and alive(self.load, self.load_started):
            quietly(lambda: os.getpgid(self.load) == self.load and os.killpg(self.load, signal.SIGKILL))
        for pid, started in self.tracked.items():
            if alive(pid, started):
                quietly(lambda pid=pid: os.kill(pid, signal.SIGKILL))
        for stream in (self.process.stdin, self.process.stdout):
            stream.close()


class LoadProcessTest(unittest.TestCase):
    def test_the_load_runs_in_a_group_of_its_own_without_a_stray_page_or_the_soaks_signals(self):
        env = dict(os.environ, **{PAGE_VARIABLE: "7"})
        probe = Probe([EXE, "count", str(worker_count())], env=env)
        try:
            launcher = probe.started()
            workers = wait_for_workers(launcher, worker_count())
            probe.tracked = workers
            self.assertEqual(os.getpgid(launcher), launcher)
            self.assertNotEqual(os.getpgid(launcher), os.getpgid(probe.process.pid))
            for pid in [launcher, *workers]:
                self.assertEqual(os.getpgid(pid), launcher)
                self.assertNotIn(PAGE_VARIABLE, environment_names(pid))
            self.assertIn(PAGE_VARIABLE, environment_names(probe.process.pid))
            if not emulated(launcher):
                # The probe blocks its stop signals and SIGCHLD and ignores SIGPIPE.
                self.assertNotEqual(status_masks(probe.process.pid), {"SigBlk": 0, "SigIgn": 0})
                self.assertEqual(status_masks(launcher), {"SigBlk": 0, "SigIgn": 0})
                # Popen passes the probe 0, 1 and 2 alone: the launcher holds
                # those and none of the probe's own, its output the probe's pipe.
                launcher_descriptors = descriptors(launcher)
                self.assertEqual(set(launcher_descriptors), {0, 1, 2})
                self.assertTrue(launcher_descriptors[1].startswith("pipe:"))
                self.assertIn(launcher_descriptors[1], descriptors(probe.process.pid).values())
            self.assertEqual(probe.ask("end"), "ended signal 15")
            self.assertEqual(wait_until_ended(workers, 1), [])
        finally:
            probe.stop()

    def test_a_refusing_program_gives_its_line_and_status(self):
        cases = [
            (["count", "x"], "exit 253", "No valid count, exit.\\n"),
            (["core", "-1"], "exit 254", "No valid core, exit.\\n"),
        ]
        for ignore_sigchld in (False, True):
            for arguments, status, output in cases:
                with self.subTest(arguments=arguments, sigchld_ignored=ignore_sigchld):
                    ignored = (signal.SIGCHLD,) if ignore_sigchld else ()
                    probe = Probe([EXE, *arguments], ignored=ignored)
                    try:
                        probe.started()
                        self.assertEqual(probe.ask("wait 20000"), "ended " + status)
                        self.assertEqual(probe.ask("read"), "output " + output)
                        self.assertEqual(probe.ask("end"), "ended " + status)
                    finally:
                        probe.stop()

    def test_a_program_that_cannot_start_gives_the_error(self):
        with tempfile.NamedTemporaryFile() as not_executable:
            cases = [
                ("/nonexistent/heatspindle", "error 2 No such file or directory"),
                (not_executable.name, "error 13 Permission denied"),
            ]
            for path, line in cases:
                with self.subTest(path=path):
                    result = subprocess.run([PROBE, path, "count", "1"], stdout=subprocess.PIPE,
                                            text=True, timeout=30, check=False)
                    self.assertEqual(result.stdout, line + "\n")
                    self.assertEqual(result.returncode, 3)

    def test_a_stop_signal_is_a_request_and_the_first_one_is_kept(self):
        probe = Probe([EXE, "count", "1"])
        try:
            launcher = probe.started()
            probe.tracked = wait_for_workers(launcher, 1)
            for sent in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
                probe.process.send_signal(sent)
                self.assertEqual(probe.ask("wait 20000"), "stop SIGHUP")
            self.assertTrue(alive(launcher, probe.load_started))
            self.assertEqual(probe.ask("end"), "ended signal 15")
        finally:
            probe.stop()

    def test_a_stop_signal_started_ignored_stays_ignored(self):
        probe = Probe([EXE, "count", "1"], ignored=(signal.SIGHUP,))
        try:
            launcher = probe.started()
            probe.tracked = wait_for_workers(launcher, 1)
            probe.process.send_signal(signal.SIGHUP)
            self.assertEqual(probe.ask("wait 300"), "running")
            probe.process.send_signal(signal.SIGTERM)
            self.assertEqual(probe.ask("wait 20000"), "stop SIGTERM")
            self.assertEqual(probe.ask("end"), "ended signal 15")
        finally:
            probe.stop()

    def test_ending_the_load_spares_the_group_that_started_the_soak(self):
        # The probe and a sibling share a session and group of their own
        # (setsid); the shell goes on to print "after" only if it survives.
        script = 'sleep 60 & echo "sibling $!"; "$0" "$@"; echo after; kill $!'
        probe = Probe([], command=["setsid", "-w", "sh", "-c", script, PROBE, EXE, "count", "1"])
        try:
            words = probe.line().split()
            self.assertEqual(words[0], "sibling")
            sibling = int(words[1])
            sibling_started = start_time(sibling)
            launcher = probe.started()
            probe_pid = int(stat_fields(launcher)[1])
            probe.tracked = {sibling: sibling_started, probe_pid: start_time(probe_pid)}
            probe.tracked.update(wait_for_workers(launcher, 1))
            self.assertNotEqual(os.getpgid(launcher), os.getpgid(sibling))
            self.assertEqual(probe.ask("end"), "ended signal 15")
            self.assertTrue(alive(sibling, sibling_started))
            probe.process.stdin.close()
            self.assertEqual(probe.line(), "after")
            self.assertEqual(probe.process.wait(timeout=30), 0)
        finally:
            probe.stop()

    def test_nothing_of_the_loads_group_is_left_however_it_ends(self):
        # A load whose own child ignores SIGTERM and is tied to nothing.
        # A load that ends by itself leaves the rest of its group to End(), so
        # that the soak reads its workers as the load's end left them.
        straggler = '(trap "" TERM; exec sleep 60) & echo "$!"; '
        cases = [
            ("the load ends by itself", straggler + "exit 5", ["wait 20000", "end"], "ended exit 5"),
            ("End() ends it", straggler + "exec sleep 60", ["end"], "ended signal 15"),
        ]
        for name, script, commands, status in cases:
            with self.subTest(name):
                probe = Probe(["/bin/sh", "-c", script])
                try:
                    probe.started()
                    line = ""
                    while not line.endswith("\\n"):
                        line += probe.ask("read").removeprefix("output ")
                    child = int(line[:-2])
                    probe.tracked = {child: start_time(child)}
                    for command in commands:
                        self.assertEqual(probe.ask(command), status)
                        if command != "end":
                            self.assertEqual(wait_until_ended(probe.tracked, 0.3), list(probe.tracked))
                    self.assertEqual(wait_until_ended(probe.tracked, 1), [])
                finally:
                    probe.stop()

    def test_a_killed_soak_takes_the_launcher_and_its_workers_within_a_second(self):
        probe = Probe([EXE, "count", str(worker_count())])
        try:
            launcher = probe.started()
            workers = wait_for_workers(launcher, worker_count())
            probe.tracked = {**workers, launcher: probe.load_started}
            probe.process.kill()
            self.assertEqual(wait_until_ended(probe.tracked, 1), [], "outlived the probe by 1 s")
        finally:
            probe.stop()


if __name__ == "__main__":
    PROBE, EXE = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
