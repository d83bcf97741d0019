#!/usr/bin/env python3
"""heatspindle-soak's live view in a real terminal: tmux, a detached session
of a given size of a server of the test's own. A real soak of the last two
CPUs this process may run on, read back with capture-pane: every CPU's cell,
the header's time moving, a worker killed by SIGSEGV marked failing with its
reason, a CPU slowed by a rival spinner marked with its reason, the grid
redrawn on a resize; q ends it as SIGINT does, and a soak that ends by itself,
one ended by SIGTERM and a forever soak that fails end alike, the terminal given back each time (the same `stty -a`, no alternate
screen left), the final table after it; --live=off keeps the status line.

Usage: soak_live_test.py --soak SOAK --program HEATSPINDLE [--wine WINE] [unittest arguments]
(LiveView: the Linux soak; WineLiveView: the Windows soak under WINE, in Wine's console)

Every process it starts is ended by it, by process group or by its tmux
server's socket, also when a test fails.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from proc_reading import children, cpu_list
import soak_test

SOAK = PROGRAM = WINE = None


def targets():
    """The last two CPUs this process may run on."""
    with open("/sys/devices/system/cpu/online", encoding="ascii") as online:
        numbered = sorted(cpu_list(online.read()))
    mine = sorted(os.sched_getaffinity(0) & set(numbered))
    if len(mine) < 2:
        raise unittest.SkipTest(f"two processors are needed, this process may run on {len(mine)}")
    return mine[-2:]


class Cpuset:
    """A cpuset cgroup (v1) of the test's CPUs alone: in it the program's
    indices 0 and 1 are those CPUs, whatever this process's affinity."""

    def __init__(self, cpus):
        root = "/sys/fs/cgroup/cpuset"
        self.folder = os.path.join(root, f"heatspindle-live-test-{os.getpid()}-{os.urandom(4).hex()}")
        os.mkdir(self.folder)
        with open(os.path.join(root, "cpuset.mems"), encoding="ascii") as mems:
            self.write("cpuset.mems", mems.read().strip())
        self.write("cpuset.cpus", ",".join(str(cpu) for cpu in cpus))

    def write(self, name, value):
        with open(os.path.join(self.folder, name), "w", encoding="ascii") as control:
            control.write(value)

    def close(self):
        for _ in range(50):
            try:
                os.rmdir(self.folder)
                return
            except OSError:
                time.sleep(0.1)


class Terminal:
    """A tmux server of the test's own with one detached session running `command`."""

    def __init__(self, folder, command, columns, rows):
        self.tmux = shutil.which("tmux")
        if self.tmux is None:
            raise AssertionError("tmux is not installed (Debian's tmux package)")
        self.socket = os.path.join(folder, "tmux.socket")
        self.folder = folder
        script = os.path.join(folder, "run.sh")
        with open(script, "w", encoding="utf-8") as out:
            out.write(f"stty -a > {folder}/stty.before\n"
                      f"{command}\n"
                      "status=$?\n"
                      f"stty -a > {folder}/stty.after\n"
                      f"echo $status > {folder}/status.new && mv {folder}/status.new {folder}/status\n"
                      "exec sleep 600\n")
        subprocess.run([self.tmux, "-S", self.socket, "-f", "/dev/null", "new-session", "-d", "-s", "live",
                        "-x", str(columns), "-y", str(rows), "sh", script],
                       check=True, env=dict(os.environ, TERM="xterm-256color"))
        subprocess.run([self.tmux, "-S", self.socket, "set-option", "-g", "window-size", "manual"], check=True)
        self.pane_pid = int(self.query("#{pane_pid}"))

    def query(self, what):
        return subprocess.run([self.tmux, "-S", self.socket, "display-message", "-p", "-t", "live", what],
                              check=True, capture_output=True, text=True).stdout.strip()

    def screen(self):
        return subprocess.run([self.tmux, "-S", self.socket, "capture-pane", "-p", "-t", "live"],
                              check=True, capture_output=True, text=True).stdout

    def colours(self):
        """The screen with its attributes as escape sequences."""
        return subprocess.run([self.tmux, "-S", self.socket, "capture-pane", "-p", "-e", "-t", "live"],
                              check=True, capture_output=True, text=True).stdout

    def history(self):
        """The screen and what scrolled off it."""
        return subprocess.run([self.tmux, "-S", self.socket, "capture-pane", "-p", "-S", "-", "-t", "live"],
                              check=True, capture_output=True, text=True).stdout

    def keys(self, *keys):
        subprocess.run([self.tmux, "-S", self.socket, "send-keys", "-t", "live", *keys], check=True)

    def resize(self, columns, rows):
        subprocess.run([self.tmux, "-S", self.socket, "resize-window", "-t", "live", "-x", str(columns),
                        "-y", str(rows)], check=True)

    def wait_for(self, found, seconds, what):
        deadline = time.monotonic() + seconds
        while True:
            text = self.screen()
            if found(text):
                return text
            if time.monotonic() > deadline:
                raise AssertionError(f"{what} not seen in {seconds} s; the screen:\n{text}")
            time.sleep(0.1)

    def status(self, seconds):
        path = os.path.join(self.folder, "status")
        deadline = time.monotonic() + seconds
        while not os.path.exists(path):
            if time.monotonic() > deadline:
                raise AssertionError(f"the soak did not end in {seconds} s; the screen:\n{self.screen()}")
            time.sleep(0.1)
        with open(path, encoding="ascii") as status:
            return int(status.read())

    def stty(self, which):
        with open(os.path.join(self.folder, f"stty.{which}"), encoding="ascii") as text:
            return text.read()

    def close(self):
        # Everything below the pane's shell, by pid, then the shell's process group.
        pending, seen = [self.pane_pid], []
        while pending:
            pid = pending.pop()
            seen.append(pid)
            pending += list(children(pid))
        for pid in reversed(seen):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        try:
            os.killpg(self.pane_pid, signal.SIGKILL)
        except OSError:
            pass
        subprocess.run([self.tmux, "-S", self.socket, "kill-server"], capture_output=True)


def workers(pane_pid):
    """The soak's workers below the pane's shell: {pid: its one CPU}."""
    found = {}
    for soak in children(pane_pid):
        for load in children(soak):
            for worker in children(load):
                try:
                    cpus = os.sched_getaffinity(worker)
                except OSError:
                    continue
                if len(cpus) == 1:
                    found[worker] = next(iter(cpus))
    return found


def cell(cpu):
    """A cell of the grid with its number: "13o▇█"; the glyph as a group."""
    return re.compile(rf"(?:^|\s){cpu}([oX.?])", re.M)


def grid_of(text):
    """The screen's lines up to the list's title."""
    return text.split("CPUs", 1)[0] if "Worst CPUs" in text or "CPUs by number" in text else text


class LiveView(unittest.TestCase):
    def setUp(self):
        self.cpus = targets()
        self.indices = [0, 1]
        self.folder = tempfile.mkdtemp(prefix="soak-live-")
        self.terminals, self.made, self.spinner = [], [], None
        self.addCleanup(self.end)
        if not os.path.isdir("/sys/fs/cgroup/cpuset"):
            self.fail("no cgroup v1 cpuset hierarchy to give the soak its two CPUs")
        self.cpuset = Cpuset(self.cpus)
        self.made.append(self.cpuset)

    def end(self):
        for terminal in self.terminals:
            terminal.close()
        if self.spinner:
            os.killpg(self.spinner.pid, signal.SIGKILL)
            self.spinner.wait()
        for cgroup in self.made:
            cgroup.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def start(self, options, duration, columns=80, rows=24, environment=""):
        command = environment + " ".join([SOAK, "--program", PROGRAM, *options, duration, "cores",
                            *(str(i) for i in self.indices)])
        with open(os.path.join(self.folder, "enter.sh"), "w", encoding="utf-8") as out:
            out.write(f"echo $$ > {self.cpuset.folder}/cgroup.procs\nexec {command}\n")
        terminal = Terminal(self.folder, f"sh {self.folder}/enter.sh", columns, rows)
        self.terminals.append(terminal)
        return terminal

    def restored(self, terminal):
        # The modes alike; the size is the window's (a test resizes it).
        size = re.compile(r"rows \d+; columns \d+; ")
        self.assertEqual(size.sub("", terminal.stty("after")), size.sub("", terminal.stty("before")))
        self.assertEqual(terminal.query("#{alternate_on}"), "0")
        self.assertNotIn("Soak: ", terminal.screen())  # the view's header is gone with the alternate screen
        text = terminal.history()
        self.assertIn("Verdict: ", text)
        return text

    def test_faults_are_marked_with_their_reasons_and_the_grid_follows_a_resize(self):
        a, b = self.cpus
        # The rival spinner on B as heavy as the load: B's worker keeps about half of its CPU.
        load, rival = soak_test.Cgroup(), soak_test.Cgroup()
        self.made += [load, rival]
        if not (load.folder and rival.folder and load.weight(10000) and rival.weight(10000)):
            self.fail("no cpu cgroup of weight 10000 could be made")
        options = ["--interval", "250ms", "--window", "1s", "--min-busy", "80", "--max-drop", "100",
                   "--max-peer-gap", "100"]
        command = " ".join([SOAK, "--program", PROGRAM, *options, "60s", "cores", *(str(i) for i in self.indices)])
        with open(os.path.join(self.folder, "enter.sh"), "w", encoding="utf-8") as out:
            out.write(f"echo $$ > {load.folder}/cgroup.procs\necho $$ > {self.cpuset.folder}/cgroup.procs\n"
                      f"exec {command}\n")
        terminal = Terminal(self.folder, f"sh {self.folder}/enter.sh", 80, 24)
        self.terminals.append(terminal)
        first = terminal.wait_for(lambda t: cell(a).search(t) and cell(b).search(t), 20, "both CPUs' cells")
        self.assertIn("Soak: ", first)
        elapsed = lambda text: int(re.search(r"\| (\d+) s of 60 s", text)[1])
        later = terminal.wait_for(lambda t: "| " in t and re.search(r"\| (\d+) s of", t)
                                  and elapsed(t) > elapsed(first), 10, "the header's time moving")
        self.assertGreater(elapsed(later), elapsed(first))

        found = {}
        deadline = time.monotonic() + 10
        while len(found) < 2 and time.monotonic() < deadline:
            found = workers(terminal.pane_pid)
            time.sleep(0.1)
        self.assertEqual(sorted(found.values()), sorted(self.cpus), found)
        crashed = next(pid for pid, cpu in found.items() if cpu == a)
        os.kill(crashed, signal.SIGSEGV)
        code = f"import os; os.sched_setaffinity(0, {{{b}}})\nwhile True: pass"
        self.spinner = subprocess.Popen([sys.executable, "-c", code], preexec_fn=lambda: (os.setpgid(0, 0),
                                        rival.enter()))

        def marked(text):
            return (cell(a).search(grid_of(text)) and cell(a).search(grid_of(text))[1] == "X"
                    and re.search(rf"^\s*{a}\s.*FAIL\s+worker \d+ ended", text, re.M)
                    and re.search(rf"^\s*{b}\s.*(FAIL|INCOMPLETE).*busy", text, re.M)
                    and cell(b).search(grid_of(text))[1] in "X?")
        marked_text = terminal.wait_for(marked, 20, "the crashed and the disturbed CPU marked with their reasons")

        terminal.resize(120, 40)
        resized = terminal.wait_for(lambda t: len(t.splitlines()) >= 39 and "q stop" in t.splitlines()[-1]
                                    and cell(a).search(t) and cell(b).search(t), 10, "the grid redrawn at 120x40")
        self.assertNotEqual(resized, marked_text)

        terminal.keys("q")
        self.assertEqual(terminal.status(20), 1)  # the crash fails the soak, stopped or not
        # The final table's reason: the crash's signal, or (its launcher reaped it first) its end alone.
        text = self.restored(terminal).replace("\n", "")
        self.assertRegex(text, rf"CPU 0 \(kernel CPU {a}\): worker \d+ ended at")

    def test_q_stops_the_soak_as_sigint_does(self):
        loose = ["--interval", "250ms", "--min-busy", "0", "--max-drop", "100", "--max-peer-gap", "100"]
        terminal = self.start(loose, "60s", environment="env NO_COLOR=1 ")
        terminal.wait_for(lambda t: all(cell(c).search(t) for c in self.cpus), 20, "both CPUs' cells")
        self.assertNotRegex(terminal.colours(), r"\x1b\[[0-9;]*3[1-3]m")  # NO_COLOR: no green, red or yellow
        terminal.keys("?")
        terminal.wait_for(lambda t: "Keys:" in t, 5, "the keys")
        terminal.keys("q")
        self.assertIn(terminal.status(20), (0, 4))
        self.assertIn("stopped early by SIGINT", self.restored(terminal).replace("\n", ""))

    def test_a_soak_that_ends_by_itself_gives_the_terminal_back(self):
        loose = ["--interval", "250ms", "--min-busy", "0", "--max-drop", "100", "--max-peer-gap", "100"]
        terminal = self.start(loose, "3s", 100, 30)
        terminal.wait_for(lambda t: all(cell(c).search(t) for c in self.cpus), 20, "both CPUs' cells")
        self.assertRegex(terminal.colours(), r"\x1b\[[0-9;]*32m[o]")  # a held CPU's glyph in green
        self.assertEqual(terminal.query("#{alternate_on}"), "1")
        self.assertEqual(terminal.status(20), 0)
        self.restored(terminal)

    def soak_pid(self, terminal):
        """The soak: the one child of the pane's shell."""
        deadline = time.monotonic() + 10
        while not (found := children(terminal.pane_pid)) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(len(found), 1, found)
        return found[0]

    def test_a_forever_soak_that_fails_gives_the_terminal_back(self):
        loose = ["--interval", "250ms", "--min-busy", "0", "--max-drop", "100", "--max-peer-gap", "100"]
        terminal = self.start(loose, "forever")
        terminal.wait_for(lambda t: all(cell(c).search(t) for c in self.cpus), 20, "both CPUs' cells")
        crashed = next(pid for pid, cpu in workers(terminal.pane_pid).items() if cpu == self.cpus[0])
        os.kill(crashed, signal.SIGSEGV)
        self.assertEqual(terminal.status(20), 1)
        # The line of the processor that fell short, after the view, before the table.
        self.assertRegex(self.restored(terminal).replace("\n", ""), rf"kernel CPU {self.cpus[0]}\) fell short at")

    def test_sigterm_gives_the_terminal_back(self):
        loose = ["--interval", "250ms", "--min-busy", "0", "--max-drop", "100", "--max-peer-gap", "100"]
        terminal = self.start(loose, "60s")
        terminal.wait_for(lambda t: all(cell(c).search(t) for c in self.cpus), 20, "both CPUs' cells")
        os.kill(self.soak_pid(terminal), signal.SIGTERM)
        self.assertIn(terminal.status(20), (0, 4))
        self.assertIn("stopped early by SIGTERM", self.restored(terminal).replace("\n", ""))

    def test_live_off_keeps_the_status_line(self):
        loose = ["--live=off", "--interval", "250ms", "--min-busy", "0", "--max-drop", "100", "--max-peer-gap", "100"]
        terminal = self.start(loose, "4s")
        terminal.wait_for(lambda t: "CPUs holding" in t, 20, "the status line")
        self.assertEqual(terminal.query("#{alternate_on}"), "0")
        self.assertEqual(terminal.status(20), 0)


class WineLiveView(LiveView):
    """The Windows soak's view in Wine's console (--wine): Wine draws the
    view's screen buffer on the terminal's main screen, not its alternate one."""

    def setUp(self):
        if WINE is None:
            self.fail("WineLiveView needs --wine WINE and the Windows programs")
        super().setUp()

    def test_the_view_runs_in_wines_console(self):
        loose = ["--interval", "250ms", "--min-busy", "0", "--max-drop", "100", "--max-peer-gap", "100"]
        terminal = self.start(loose, "60s", environment=f"{WINE} ")
        # Windows numbers the cpuset's two CPUs 0 and 1.
        first = terminal.wait_for(lambda t: "Soak: " in t and cell(0).search(t) and cell(1).search(t), 60,
                                  "both CPUs' cells")
        elapsed = lambda text: int(re.search(r"\| (\d+) s of 1 min|\| (\d+) s of 60 s", text).group(2) or 0)
        terminal.wait_for(lambda t: re.search(r"\| (\d+) s of 60 s", t) and elapsed(t) > elapsed(first), 20,
                          "the header's time moving")
        terminal.keys("q")
        self.assertIn(terminal.status(30), (0, 4))
        size = re.compile(r"rows \d+; columns \d+; ")
        self.assertEqual(size.sub("", terminal.stty("after")), size.sub("", terminal.stty("before")))
        self.assertIn("stopped early by Ctrl+C", terminal.history().replace("\n", ""))

    # The Linux view's own cases are LiveView's alone.
    test_faults_are_marked_with_their_reasons_and_the_grid_follows_a_resize = None
    test_q_stops_the_soak_as_sigint_does = None
    test_a_soak_that_ends_by_itself_gives_the_terminal_back = None
    test_a_forever_soak_that_fails_gives_the_terminal_back = None
    test_sigterm_gives_the_terminal_back = None
    test_live_off_keeps_the_status_line = None


def main():
    global SOAK, PROGRAM, WINE
    parser = argparse.ArgumentParser()
    parser.add_argument("--soak", required=True)
    parser.add_argument("--program", required=True)
    parser.add_argument("--wine", help="run the Windows programs under this Wine (the WineLiveView case)")
    args, rest = parser.parse_known_args()
    SOAK, PROGRAM = os.path.abspath(args.soak), os.path.abspath(args.program)
    WINE = args.wine
    unittest.main(argv=[sys.argv[0], *rest])


if __name__ == "__main__":
    main()
