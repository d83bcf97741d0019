#!/usr/bin/env python3
"""heatspindle-soak's metrics end to end: --metrics and --listen of a real soak
checked by promtool, scraped by a Prometheus server of the test's own and read
back through its HTTP API against the soak's JSON report; the listener's
threads keep the stop signals blocked; a bad address and a port in use.

Usage: soak_metrics_test.py --soak SOAK --program HEATSPINDLE [--port-base N] [unittest arguments]

The test uses the ports N to N+4 on 127.0.0.1: by default five that are free
when it starts, found from a base its process id picks, so that two runs on one
machine (or a service there) do not meet. Every process it starts is in a
process group of its own and ended by it, also when a test fails.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

from proc_reading import cpu_list

SOAK = PROGRAM = None
PORT_BASE = 0  # set in main
OPEN_METRICS = "application/openmetrics-text;version=1.0.0,text/plain;version=0.0.4;q=0.5"


def targets():
    """The program's indices of the last two CPUs this process may run on
    (the online ones, numbered as the program numbers them when its affinity
    allows them all), and that affinity."""
    with open("/sys/devices/system/cpu/online", encoding="ascii") as online:
        numbered = sorted(cpu_list(online.read()))
    mine = sorted(os.sched_getaffinity(0) & set(numbered))
    if len(mine) < 2:
        raise unittest.SkipTest(f"two processors are needed, this process may run on {len(mine)}")
    return [numbered.index(cpu) for cpu in mine[-2:]], set(numbered)


def tool(name):
    path = shutil.which(name)
    if path is None:
        raise AssertionError(f"{name} is not installed (Debian's prometheus package)")
    return path


def fetch(url, accept=None, timeout=5):
    """(status, content type, body) of a GET, or (None, None, reason)."""
    request = urllib.request.Request(url, headers={"Accept": accept} if accept else {})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            return answer.status, answer.headers.get("Content-Type"), answer.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.headers.get("Content-Type"), error.read().decode(errors="replace")
    except (urllib.error.URLError, OSError) as error:
        return None, None, str(error)


def promtool_check(text):
    """promtool check metrics on `text`: (passed, what it said)."""
    done = subprocess.run([tool("promtool"), "check", "metrics"], input=text, capture_output=True,
                          text=True, timeout=60, check=False)
    return done.returncode == 0, done.stdout + done.stderr


def samples(text):
    """name{labels} to value, of a text without timestamps."""
    found = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            series, _, value = line.rpartition(" ")
            found[series] = float(value)
    return found


def emulated(path):
    """Whether `path` is an ELF program of another architecture than this machine's (run by QEMU)."""
    machines = {0x3E: "x86_64", 0xB7: "aarch64"}
    with open(path, "rb") as program:
        header = program.read(20)
    machine = machines.get(int.from_bytes(header[18:20], "little")) if header[:4] == b"\x7fELF" else None
    return machine is not None and machine != os.uname().machine


def signal_masks(pid):
    """Each thread's blocked and ignored signal sets, by thread id."""
    masks = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/status", encoding="ascii") as status:
            fields = dict(line.split(":", 1) for line in status if ":" in line)
        masks[int(task)] = (int(fields["SigBlk"], 16), int(fields["SigIgn"], 16))
    return masks


class Process:
    """A process in a group of its own; ended (group SIGKILL) and waited for by close()."""

    def __init__(self, words, affinity=None, **how):
        def prepare():
            if affinity:
                os.sched_setaffinity(0, affinity)

        self.popen = subprocess.Popen(words, start_new_session=True, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True, preexec_fn=prepare, **how)
        self.out = self.err = ""

    def wait(self, timeout):
        self.out, self.err = self.popen.communicate(timeout=timeout)
        return self.popen.returncode

    def close(self):
        if self.popen.returncode is None:
            try:
                os.killpg(self.popen.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.popen.communicate()


class MetricsTestCase(unittest.TestCase):
    def setUp(self):
        self.indices, self.affinity = targets()
        self.folder = tempfile.mkdtemp(prefix="soak-metrics-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def path(self, name):
        return os.path.join(self.folder, name)

    def start(self, words, **how):
        process = Process(words, **how)
        self.addCleanup(process.close)
        return process

    def soak(self, options, duration):
        mode = ["cores"] + [str(index) for index in self.indices]
        return self.start([SOAK, "--program", PROGRAM, "--interval", "500ms", "--min-busy", "20",
                           "--max-drop", "80"] + options + [duration] + mode, affinity=self.affinity)

    def served(self, url, soak, accept=None):
        """The first 200 answer of the soak's listener, while it runs."""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and soak.popen.poll() is None:
            status, kind, body = fetch(url, accept)
            if status == 200:
                return kind, body
            time.sleep(0.1)
        if soak.popen.poll() is not None:
            soak.wait(5)
        self.fail(f"{url} never answered 200 while the soak ran: {status} {body}" + self.context(soak))
        return None

    def context(self, process):
        return f"\nstatus {process.popen.returncode}\n--- stdout\n{process.out}\n--- stderr\n{process.err}"


class Outputs(MetricsTestCase):
    def test_file_and_listener_pass_promtool_with_stop_signals_blocked(self):
        url = f"http://127.0.0.1:{PORT_BASE}/metrics"
        soak = self.soak(["--metrics", self.path("soak.prom"), "--listen", f"127.0.0.1:{PORT_BASE}",
                          "--report", self.path("soak.json")], "30s")
        kind, text = self.served(url, soak)
        self.assertEqual(kind, "text/plain; version=0.0.4; charset=utf-8")
        self.assertEqual(promtool_check(text), (True, ""), text)
        self.assertEqual(samples(text)['heatspindle_soak_state{state="running"}'], 1)
        kind, open_text = self.served(url, soak, OPEN_METRICS)
        self.assertEqual(kind, "application/openmetrics-text; version=1.0.0; charset=utf-8")
        self.assertTrue(open_text.endswith("\n# EOF\n"), open_text)
        self.assertEqual(fetch(f"http://127.0.0.1:{PORT_BASE}/other")[0], 404)
        # The file is there while it runs, rewritten whole.
        deadline = time.monotonic() + 10
        while not os.path.exists(self.path("soak.prom")) and time.monotonic() < deadline:
            time.sleep(0.1)
        with open(self.path("soak.prom"), encoding="utf-8") as file:
            self.assertEqual(promtool_check(file.read())[0], True)
        # The listener's threads keep the stop signals blocked (the soak's own
        # thread unblocks them only while it waits for them): a stop request
        # is the soak's, never a listener thread's to die of.
        # Under QEMU user mode the masks are QEMU's (it keeps the program's
        # own), and QEMU adds a thread: only the count is checked there.
        masks = signal_masks(soak.popen.pid)
        qemu = emulated(SOAK)
        self.assertEqual(len(masks), 3 if qemu else 2, "the soak and its listener")
        if qemu:
            print("\nUnder QEMU user mode the threads' signal masks are QEMU's: not read", file=sys.stderr)
            masks = {}
        for thread, (blocked, ignored) in masks.items():
            for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
                if thread != soak.popen.pid and not ignored >> (number - 1) & 1:
                    self.assertTrue(blocked >> (number - 1) & 1, f"thread {thread} takes signal {number}")
        os.kill(soak.popen.pid, signal.SIGTERM)
        self.assertEqual(soak.wait(60), 4, self.context(soak))
        self.assertIn("stopped early by SIGTERM", soak.out)
        with open(self.path("soak.prom"), encoding="utf-8") as file:
            final = file.read()
        self.assertEqual(promtool_check(final), (True, ""), final)
        with open(self.path("soak.json"), encoding="utf-8") as file:
            report = json.load(file)
        figures = samples(final)
        self.assertEqual(figures['heatspindle_soak_state{state="incomplete"}'], 1)
        self.assertEqual(figures["heatspindle_soak_elapsed_seconds"], report["ran_s"])
        for cpu in report["cpus"]:
            labels = f'cpu="{cpu["os_cpu"]}",index="{cpu["cpu"]}"'
            self.assertAlmostEqual(figures[f"heatspindle_soak_cpu_busy_ratio{{{labels}}}"], cpu["busy"])
            for rule, verdict in cpu["rules"].items():
                self.assertEqual(figures[f'heatspindle_soak_cpu_failed{{{labels},rule="{rule}"}}'],
                                 1 if verdict["status"] == "failed" else 0)
        # Ended: nothing listens any more.
        self.assertIsNone(fetch(url, timeout=2)[0])

    def test_nothing_reads_failed_before_it_could_be_measured(self):
        # Read every 50 ms from the start: before its first interval has ended
        # no rule of any CPU is judged, so none may read failed; and a CPU that
        # held to the end never read failed on the way.
        metrics, report = self.path("first.prom"), self.path("first.json")
        soak = self.soak(["--metrics", metrics, "--report", report], "3s")
        reads, early_reads, early_failed, failed = 0, 0, [], {}
        deadline = time.monotonic() + 60
        while soak.popen.poll() is None and time.monotonic() < deadline:
            try:
                with open(metrics, encoding="utf-8") as file:
                    figures = samples(file.read())
            except (FileNotFoundError, ValueError):
                figures = {}
            if figures.get('heatspindle_soak_state{state="running"}') == 1:
                reads += 1
                elapsed = figures["heatspindle_soak_elapsed_seconds"]
                early_reads += elapsed < 0.5
                for series, value in figures.items():
                    if series.startswith("heatspindle_soak_cpu_failed{") and value != 0:
                        failed.setdefault(series, elapsed)
                        if elapsed < 0.5:
                            early_failed.append(series)
            time.sleep(0.05)
        status = soak.wait(60)
        self.assertIn(status, (0, 1), self.context(soak))
        self.assertGreater(early_reads, 0, f"no read before the first interval had ended in {reads} reads")
        self.assertEqual(early_failed, [], self.context(soak))
        with open(report, encoding="utf-8") as file:
            held = [cpu for cpu in json.load(file)["cpus"] if cpu["verdict"] == "PASS"]
        for cpu in held:
            labels = f'cpu="{cpu["os_cpu"]}",index="{cpu["cpu"]}"'
            self.assertEqual({series: at for series, at in failed.items() if labels in series}, {},
                             self.context(soak))

    def test_a_bad_address_and_a_port_in_use_start_no_load(self):
        bad = self.soak(["--listen", "127.0.0.1:65536"], "5s")
        self.assertEqual(bad.wait(30), 2, self.context(bad))
        self.assertIn('--listen "127.0.0.1:65536" is not HOST:PORT', bad.err)
        # Taken by another soak's listener: the second is told, and starts nothing.
        first = self.soak(["--listen", f"127.0.0.1:{PORT_BASE + 1}"], "30s")
        self.served(f"http://127.0.0.1:{PORT_BASE + 1}/metrics", first)
        for address in (f"127.0.0.1:{PORT_BASE + 1}", f":{PORT_BASE + 1}"):
            soak = self.soak(["--listen", address, "--message", self.path("message")], "5s")
            self.assertEqual(soak.wait(30), 3, self.context(soak))
            self.assertIn("could not run: --listen cannot listen on", soak.err)
            self.assertIn("Address already in use", soak.err)
            self.assertNotIn("soaking", soak.out, "no load was started")
            with open(self.path("message"), encoding="utf-8") as message:
                self.assertIn("Address already in use", message.read())


class Scraped(MetricsTestCase):
    """A Prometheus server of the test's own, on loopback, scrapes a soak every second."""

    def prometheus(self, port, target):
        config = self.path("prometheus.yml")
        with open(config, "w", encoding="utf-8") as file:
            file.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 900ms\n"
                       "scrape_configs:\n  - job_name: soak\n"
                       f"    static_configs:\n      - targets: ['127.0.0.1:{target}']\n")
        server = self.start([tool("prometheus"), f"--config.file={config}",
                             f"--storage.tsdb.path={self.path('tsdb')}",
                             f"--web.listen-address=127.0.0.1:{port}", "--log.level=warn"],
                            cwd=self.folder)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if server.popen.poll() is not None:
                server.wait(5)
                self.fail("prometheus ended:" + self.context(server))
            if fetch(f"http://127.0.0.1:{port}/-/ready")[0] == 200:
                return server
            time.sleep(0.2)
        self.fail("prometheus was not ready in 60 s")
        return None

    def query(self, port, expression):
        url = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode({"query": expression})
        status, _, body = fetch(url)
        self.assertEqual(status, 200, body)
        return json.loads(body)["data"]["result"]

    def test_prometheus_reads_every_series_of_every_cpu(self):
        server_port, soak_port = PORT_BASE + 2, PORT_BASE + 3
        self.prometheus(server_port, soak_port)
        soak = self.soak(["--listen", f"127.0.0.1:{soak_port}", "--report", self.path("soak.json")], "8s")
        # Until a scrape of the running soak holds a pass count for every CPU.
        per_cpu = ["heatspindle_soak_cpu_passes_total", "heatspindle_soak_cpu_busy_ratio",
                   "heatspindle_soak_cpu_steal_seconds_total"]
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and soak.popen.poll() is None:
            found = self.query(server_port, 'heatspindle_soak_cpu_passes_total{job="soak"} > 0')
            if len(found) == len(self.indices):
                break
            time.sleep(0.5)
        else:
            status, _, body = fetch(f"http://127.0.0.1:{server_port}/api/v1/targets")
            targets_seen = json.loads(body)["data"]["activeTargets"] if status == 200 else body
            self.fail(f"no scrape held every CPU's passes; the targets: {targets_seen}")
        # The newest scrape while it still runs (1 s apart; the soak runs 8).
        time.sleep(2)
        if soak.popen.poll() is not None:
            soak.wait(5)
            self.fail("the soak ended before it was scraped:" + self.context(soak))
        series = {name: self.query(server_port, f'{name}{{job="soak"}}') for name in per_cpu}
        failed = self.query(server_port, 'heatspindle_soak_cpu_failed{job="soak"}')
        info = self.query(server_port, 'heatspindle_soak_info{job="soak"}')
        up = self.query(server_port, 'up{job="soak"}')
        running = self.query(server_port, 'heatspindle_soak_state{job="soak",state="running"}')
        elapsed = float(self.query(server_port, 'heatspindle_soak_elapsed_seconds{job="soak"}')[0]["value"][1])
        self.assertEqual(soak.wait(60), 0, self.context(soak))
        with open(self.path("soak.json"), encoding="utf-8") as file:
            report = json.load(file)

        self.assertEqual([float(entry["value"][1]) for entry in up], [1.0])
        self.assertEqual([float(entry["value"][1]) for entry in running], [1.0])
        self.assertEqual(len(info), 1)
        self.assertEqual(info[0]["metric"]["version"], report["soak_version"])
        self.assertEqual(info[0]["metric"]["mode"], " ".join(report["arguments"]))
        self.assertEqual(float(info[0]["metric"]["min_busy_ratio"]), report["thresholds"]["min_busy"])
        cpus = {(str(cpu["os_cpu"]), str(cpu["cpu"])): cpu for cpu in report["cpus"]}
        for name, found in series.items():
            self.assertEqual(sorted((entry["metric"]["cpu"], entry["metric"]["index"]) for entry in found),
                             sorted(cpus), name)
        for entry in series["heatspindle_soak_cpu_passes_total"]:
            cpu = cpus[(entry["metric"]["cpu"], entry["metric"]["index"])]
            # The passes scraped, over the time run then, near the rate the report tells.
            rate = float(entry["value"][1]) / elapsed
            self.assertGreater(rate, 0.5 * cpu["passes_per_s"]["p5"], entry)
            self.assertLess(rate, 1.5 * cpu["passes_per_s"]["p95"], entry)
        for entry in series["heatspindle_soak_cpu_busy_ratio"]:
            cpu = cpus[(entry["metric"]["cpu"], entry["metric"]["index"])]
            self.assertLessEqual(abs(float(entry["value"][1]) - cpu["busy"]), 0.3, entry)
        for entry in series["heatspindle_soak_cpu_steal_seconds_total"]:
            cpu = cpus[(entry["metric"]["cpu"], entry["metric"]["index"])]
            self.assertLessEqual(float(entry["value"][1]), (cpu["steal"] or 0) * cpu["watched_s"] + elapsed, entry)
        rules = sorted((entry["metric"]["cpu"], entry["metric"]["index"], entry["metric"]["rule"]) for entry in failed)
        self.assertEqual(rules, sorted((key[0], key[1], rule) for key, cpu in cpus.items() for rule in cpu["rules"]))
        self.assertTrue(all(float(entry["value"][1]) == 0 for entry in failed), failed)


def free_port_base(count=5):
    """The first of `count` consecutive ports on 127.0.0.1 that are free now."""
    start = 20000 + (os.getpid() * 7919) % 20000
    for base in range(start, start + 5000, count):
        held = []
        try:
            for port in range(base, base + count):
                probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                held.append(probe)
                probe.bind(("127.0.0.1", port))
            return base
        except OSError:
            continue
        finally:
            for probe in held:
                probe.close()
    raise RuntimeError("no 5 free consecutive ports on 127.0.0.1")


def main():
    global SOAK, PROGRAM, PORT_BASE  # pylint: disable=global-statement
    parser = argparse.ArgumentParser()
    parser.add_argument("--soak", required=True)
    parser.add_argument("--program", required=True)
    parser.add_argument("--port-base", type=int, default=None)
    known, rest = parser.parse_known_args()
    SOAK, PROGRAM = known.soak, known.program
    PORT_BASE = known.port_base if known.port_base is not None else free_port_base()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
