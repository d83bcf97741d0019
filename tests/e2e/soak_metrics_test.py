#!/usr/bin/env python3
"""heatspindle-soak's metrics end to end: --metrics and --listen of a real soak
checked by promtool, scraped by a Prometheus server of the test's own and read
back through its HTTP API against the soak's JSON report; the listener's
threads keep the stop signals blocked; a bad address and a port in use; the
alert rules of the docs (RULES: the Markdown files whose ```yaml blocks of
`groups:` they are) loaded into a Prometheus that scrapes a burn-in shaped soak
(forever, --listen, --keep-serving) whose worker crashed, and node_exporters
serving a finished and a killed soak's --metrics file, the alerts read from the
server's own API.

Usage: soak_metrics_test.py --soak SOAK --program HEATSPINDLE --rules RULES... [--port-base N]
       [unittest arguments]

The test uses the ports N to N+4 on 127.0.0.1: by default five that are free
when it starts, found from a base its process id picks, so that two runs on one
machine (or a service there) do not meet. Every process it starts is in a
process group of its own and ended by it, also when a test fails.
"""

import argparse
import json
import os
import re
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

from proc_reading import children, cpu_list, emulated, sanitized

SOAK = PROGRAM = None
RULES = []  # the Markdown files with the alert rules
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


def rule_groups(path):
    """The ```yaml blocks of `groups:` in the Markdown file at `path`: the rules it gives."""
    with open(path, encoding="utf-8") as file:
        return [block for block in re.findall(r"```yaml\n(.*?)```", file.read(), re.S)
                if block.startswith("groups:")]


def value_of(figures, name, **labels):
    """The value of the one series `name` of `figures` with (at least) `labels`; None where there is none."""
    found = [value for series, value in figures.items()
             if series.partition("{")[0] == name
             and all(f'{label}="{want}"' in series.partition("{")[2] for label, want in labels.items())]
    if len(found) > 1:
        raise AssertionError(f"{len(found)} series {name} with {labels}")
    return found[0] if found else None


def state_of_text(text):
    """The state a metrics text says its soak is in (the one of value 1), or None."""
    for series, value in samples(text).items():
        found = re.match(r'heatspindle_soak_state\{.*state="([a-z_]+)"\}$', series)
        if found and value == 1:
            return found.group(1)
    return None


def state_of(path):
    """The state the metrics file at `path` says, or None where there is none (yet)."""
    try:
        with open(path, encoding="utf-8") as file:
            return state_of_text(file.read())
    except FileNotFoundError:
        return None


def descendants(pid):
    """Every process below `pid`, children first."""
    found = []
    for child in children(pid):
        found += [child] + descendants(child)
    return found


def crash_worker(soak, cpu):
    """Ends the soak's worker pinned to kernel CPU `cpu` with SIGSEGV, as a fault of its own would: its pid."""
    for worker in descendants(soak.popen.pid):
        try:
            if os.sched_getaffinity(worker) == {cpu}:
                os.kill(worker, signal.SIGSEGV)
                return worker
        except OSError:
            continue
    raise AssertionError(f"no worker of the soak is pinned to CPU {cpu}")


def per_cpu_series(text):
    """The soak's series of each CPU (its `cpu` label) in a metrics text, counted."""
    counts = {}
    for series in samples(text):
        found = re.search(r'[{,]cpu="([0-9]+)"', series)
        if found:
            counts[found.group(1)] = counts.get(found.group(1), 0) + 1
    return counts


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

    def query(self, port, expression):
        url = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode({"query": expression})
        status, _, body = fetch(url)
        self.assertEqual(status, 200, body)
        return json.loads(body)["data"]["result"]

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
        self.assertEqual(state_of_text(text), "running")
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
        self.assertEqual(state_of_text(final), "incomplete")
        run = {"run": report["run"]["id"]}
        self.assertEqual(value_of(figures, "heatspindle_soak_elapsed_seconds", **run), report["ran_s"])
        self.assertEqual(value_of(figures, "heatspindle_soak_end_time_seconds", **run),
                         value_of(figures, "heatspindle_soak_start_time_seconds", **run) + report["ran_s"])
        for cpu in report["cpus"]:
            labels = {"cpu": cpu["os_cpu"], "index": cpu["cpu"], **run}
            self.assertAlmostEqual(value_of(figures, "heatspindle_soak_cpu_busy_ratio", **labels), cpu["busy"])
            failed = [rule for rule, verdict in cpu["rules"].items() if verdict["status"] == "failed"]
            self.assertEqual(value_of(figures, "heatspindle_soak_cpu_failed", **labels), 1 if failed else 0)
            for rule in cpu["rules"]:
                self.assertEqual(value_of(figures, "heatspindle_soak_cpu_failed_rule", **labels, rule=rule),
                                 1 if rule in failed else None)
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
                    text = file.read()
                figures = samples(text)
            except (FileNotFoundError, ValueError):
                text, figures = "", {}
            if state_of_text(text) == "running":
                reads += 1
                elapsed = value_of(figures, "heatspindle_soak_elapsed_seconds")
                early_reads += elapsed < 0.5
                for series, value in figures.items():
                    if series.startswith(("heatspindle_soak_cpu_failed{", "heatspindle_soak_cpu_failed_rule{")) \
                            and value != 0:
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

    def test_keep_serving_serves_the_verdict_then_ends_and_a_stop_ends_it(self):
        url = f"http://127.0.0.1:{PORT_BASE}/metrics"
        soak = self.soak(["--listen", f"127.0.0.1:{PORT_BASE}", "--keep-serving", "3s"], "2s")
        self.served(url, soak)
        deadline = time.monotonic() + 30
        state = "running"
        while state == "running" and time.monotonic() < deadline and soak.popen.poll() is None:
            status, _, body = fetch(url)
            state = state_of_text(body) if status == 200 else state
            time.sleep(0.1)
        ended_at = time.monotonic()
        # The verdict, served while the load has ended and the soak waits.
        self.assertIn(state, ("pass", "fail"), self.context(soak))
        self.assertEqual([child for child in descendants(soak.popen.pid)], [], "the load has ended")
        time.sleep(1)
        self.assertEqual(state_of_text(fetch(url)[2]), state)
        status = soak.wait(30)
        self.assertIn(status, (0, 1), self.context(soak))
        self.assertGreater(time.monotonic() - ended_at, 2, "served about 3 s after its end")
        self.assertIn("serving the final metrics at 127.0.0.1:", soak.err)
        self.assertIsNone(fetch(url, timeout=2)[0])
        # Stopped by its operator: no serving after the end.
        stopped = self.soak(["--listen", f"127.0.0.1:{PORT_BASE}", "--keep-serving", "60s"], "30s")
        self.served(url, stopped)
        os.kill(stopped.popen.pid, signal.SIGTERM)
        asked = time.monotonic()
        self.assertEqual(stopped.wait(30), 4, self.context(stopped))
        self.assertLess(time.monotonic() - asked, 5)
        self.assertNotIn("serving the final metrics", stopped.err)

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

    def test_prometheus_reads_every_series_of_every_cpu(self):
        server_port, soak_port = PORT_BASE + 2, PORT_BASE + 3
        self.prometheus(server_port, soak_port)
        soak = self.soak(["--listen", f"127.0.0.1:{soak_port}", "--report", self.path("soak.json")], "8s")
        # Until a scrape of the running soak holds a pass count for every CPU.
        per_cpu = ["heatspindle_soak_cpu_passes_total", "heatspindle_soak_cpu_busy_ratio",
                   "heatspindle_soak_cpu_failed"]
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
        failed_rules = self.query(server_port, 'heatspindle_soak_cpu_failed_rule{job="soak"}')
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
        # One failed series a CPU, 0 while it holds, each of the run; no failed rule's.
        failed = series["heatspindle_soak_cpu_failed"]
        self.assertTrue(all(float(entry["value"][1]) == 0 for entry in failed), failed)
        self.assertEqual({entry["metric"]["run"] for entry in failed}, {report["run"]["id"]})
        self.assertEqual(failed_rules, [])


class Alerts(MetricsTestCase):
    """The docs' alert rules in a Prometheus of the test's own (every second a
    scrape and an evaluation), on three nodes: node-a a burn-in (a forever
    soak's --listen, named as the chart's PodMonitor names it), node-b and
    node-c node_exporters each with its textfile folder."""

    def setUp(self):
        super().setUp()
        self.rules = []
        for path in RULES:
            for block in rule_groups(path):
                self.rules.append(self.path(f"rules-{len(self.rules)}.yml"))
                with open(self.rules[-1], "w", encoding="utf-8") as file:
                    file.write(block)
        self.assertEqual(len(self.rules), 2, f"a group of rules in each of {RULES}")
        done = subprocess.run([tool("promtool"), "check", "rules"] + self.rules, capture_output=True, text=True,
                              timeout=60, check=False)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def node_exporter(self, port, folder):
        os.mkdir(folder)
        server = self.start([tool("prometheus-node-exporter"), "--collector.disable-defaults",
                             "--collector.textfile", f"--collector.textfile.directory={folder}",
                             f"--web.listen-address=127.0.0.1:{port}", "--log.level=warn"])
        deadline = time.monotonic() + 30
        while fetch(f"http://127.0.0.1:{port}/metrics")[0] != 200:
            if server.popen.poll() is not None or time.monotonic() > deadline:
                server.close()
                self.fail("node_exporter did not answer:" + self.context(server))
            time.sleep(0.1)

    def prometheus(self, port, burn_in, nodes):
        config = self.path("prometheus.yml")
        rules = "".join(f"  - {path}\n" for path in self.rules)
        # The burn-in named as the chart's PodMonitor names it (instance and
        # node the node's name, pod the pod's); each node_exporter by its node.
        node_targets = "".join(f"'127.0.0.1:{target}', " for target in nodes)
        node_names = "".join(f"      - source_labels: [__address__]\n        regex: '127\\.0\\.0\\.1:{target}'\n"
                             f"        target_label: instance\n        replacement: {name}\n"
                             for target, name in nodes.items())
        with open(config, "w", encoding="utf-8") as file:
            file.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 900ms\n  evaluation_interval: 1s\n"
                       f"rule_files:\n{rules}"
                       "scrape_configs:\n  - job_name: heatspindle\n"
                       f"    static_configs:\n      - targets: ['127.0.0.1:{burn_in}']\n"
                       "    relabel_configs:\n"
                       "      - {target_label: instance, replacement: node-a}\n"
                       "      - {target_label: node, replacement: node-a}\n"
                       "      - {target_label: pod, replacement: heatspindle-burn-in-x7k2p}\n"
                       "  - job_name: node\n"
                       f"    static_configs:\n      - targets: [{node_targets}]\n"
                       f"    relabel_configs:\n{node_names}")
        server = self.start([tool("prometheus"), f"--config.file={config}",
                             f"--storage.tsdb.path={self.path('tsdb')}",
                             f"--web.listen-address=127.0.0.1:{port}", "--log.level=warn"], cwd=self.folder)
        deadline = time.monotonic() + 60
        while fetch(f"http://127.0.0.1:{port}/-/ready")[0] != 200:
            if server.popen.poll() is not None or time.monotonic() > deadline:
                server.close()
                self.fail("prometheus was not ready:" + self.context(server))
            time.sleep(0.2)
        return server

    def api(self, port, what):
        status, _, body = fetch(f"http://127.0.0.1:{port}/api/v1/{what}")
        self.assertEqual(status, 200, body)
        return json.loads(body)["data"]

    def alerts(self, port):
        """(name, instance, cpu) of each alert to its state."""
        return {(alert["labels"]["alertname"], alert["labels"].get("instance"), alert["labels"].get("cpu")):
                alert for alert in self.api(port, "alerts")["alerts"]}

    def wait_for(self, what, check, seconds, server_port):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if check():
                return time.monotonic()
            time.sleep(0.5)
        self.fail(f"{what} not within {seconds:.0f} s; the alerts: {self.api(server_port, 'alerts')['alerts']}")
        return None

    def test_a_crashed_worker_fires_for_its_cpu_alone_and_old_or_dead_files_are_told(self):
        server_port, burn_in_port, node_b, node_c = PORT_BASE + 2, PORT_BASE + 3, PORT_BASE + 4, PORT_BASE + 1
        held, crashed = sorted(self.affinity)[self.indices[0]], sorted(self.affinity)[self.indices[1]]
        file_b, file_c = self.path("b/heatspindle.prom"), self.path("c/heatspindle.prom")
        self.node_exporter(node_b, os.path.dirname(file_b))
        self.node_exporter(node_c, os.path.dirname(file_c))
        self.prometheus(server_port, burn_in_port, {node_b: "node-b", node_c: "node-c"})
        waits = {rule["name"]: rule["duration"] for group in self.api(server_port, "rules")["groups"]
                 for rule in group["rules"] if rule["type"] == "alerting"}
        self.assertEqual(set(waits), {"HeatspindleCpuFailed", "HeatspindleSoakSilent", "HeatspindleBurnInRestarted"})

        # node-b: a finished soak's file, of a worker that crashed.
        finished = self.soak(["--metrics", file_b], "3s")
        time.sleep(1.5)
        crash_worker(finished, crashed)
        self.assertEqual(finished.wait(60), 1, self.context(finished))
        # node-c: a soak killed while it runs: its file says running, and is
        # written no more (set back 2 min, as if that time had passed).
        killed = self.soak(["--metrics", file_c], "forever")
        deadline = time.monotonic() + 20
        while state_of(file_c) != "running" and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(state_of(file_c), "running", self.context(killed))
        os.killpg(killed.popen.pid, signal.SIGKILL)
        killed.wait(30)
        os.utime(file_c, (time.time() - 120, time.time() - 120))

        # node-a: the burn-in, until a worker of it crashes.
        burn_in = self.soak(["--listen", f"127.0.0.1:{burn_in_port}", "--keep-serving", "150s"], "forever")
        self.wait_for("the burn-in scraped running",
                      lambda: [float(r["value"][1]) for r in self.query(
                          server_port, 'heatspindle_soak_state{instance="node-a",state="running"}')] == [1.0],
                      30, server_port)
        crash_worker(burn_in, crashed)
        crashed_at = time.monotonic()
        burn_in_alert = ("HeatspindleCpuFailed", "node-a", str(crashed))
        fired = self.wait_for(
            "the burn-in's alert firing", lambda: self.alerts(server_port).get(burn_in_alert, {}).get("state") == "firing",
            waits["HeatspindleCpuFailed"] + 15, server_port)
        # Pending from the scrape after the crash, firing once its `for` had passed.
        self.assertGreaterEqual(fired - crashed_at, waits["HeatspindleCpuFailed"])
        print(f"\nthe burn-in's HeatspindleCpuFailed fired {fired - crashed_at:.1f} s after the crash"
              f" (for: {waits['HeatspindleCpuFailed']:.0f} s)", file=sys.stderr)
        self.wait_for("node-b's and node-c's alerts firing",
                      lambda: all(self.alerts(server_port).get(key, {}).get("state") == "firing"
                                  for key in [("HeatspindleCpuFailed", "node-b", str(crashed)),
                                              ("HeatspindleSoakSilent", "node-c", None)]),
                      waits["HeatspindleSoakSilent"] + 15, server_port)
        alerts = self.alerts(server_port)
        # That CPU alone, of each node; no alert for the CPU that held, nor for a file that is no soak's running one.
        self.assertEqual(sorted(alerts), sorted([burn_in_alert, ("HeatspindleCpuFailed", "node-b", str(crashed)),
                                                 ("HeatspindleSoakSilent", "node-c", None)]), alerts)
        self.assertIn("ended", alerts[burn_in_alert]["annotations"]["summary"])
        self.assertNotIn(str(held), [cpu for _, _, cpu in alerts])
        # What the burn-in serves: the failure, a few series a CPU.
        _, text = self.served(f"http://127.0.0.1:{burn_in_port}/metrics", burn_in)
        self.assertEqual(state_of_text(text), "fail")
        counts = per_cpu_series(text)
        self.assertEqual(counts[str(held)], 5,
                         "passes, busy, window busy, wrong results, failed (no peer gap of 2 CPUs)")
        self.assertEqual(counts[str(crashed)], 6, "and the failed rule's")

        # node-b's file an hour old or more: its alert ends; the burn-in's goes on.
        os.utime(file_b, (time.time() - 7200, time.time() - 7200))
        self.wait_for("node-b's alert ended", lambda: ("HeatspindleCpuFailed", "node-b", str(crashed))
                      not in self.alerts(server_port), 10, server_port)
        self.assertEqual(self.alerts(server_port).get(burn_in_alert, {}).get("state"), "firing")

        # The burn-in still serves until stopped; stopped, it ends at once with its verdict.
        self.assertIsNone(burn_in.popen.poll())
        stop = time.monotonic()
        os.kill(burn_in.popen.pid, signal.SIGTERM)
        self.assertEqual(burn_in.wait(30), 1, self.context(burn_in))
        # At once, but for the listener's end: a scraper's open connection may hold it for its read
        # time-out (5 s).
        self.assertLess(time.monotonic() - stop, 10)
        self.assertIn("serving the final metrics at 127.0.0.1:", burn_in.err)
        self.assertIn(f"(kernel CPU {crashed}): worker", burn_in.out)
        # Under AddressSanitizer the worker's SIGSEGV is the sanitizer's, which reports it and aborts.
        self.assertIn(f"killed by signal {signal.SIGABRT if sanitized(PROGRAM) else signal.SIGSEGV:d}", burn_in.out)

    def test_the_restart_alert_names_the_node(self):
        # kube-state-metrics' series as a cluster gives them: a burn-in pod
        # that restarted, one that did not.
        tests = self.path("restarts-test.yml")
        with open(tests, "w", encoding="utf-8") as file:
            file.write(f"rule_files: {json.dumps(self.rules)}\nevaluation_interval: 1m\ntests:\n"
                       "  - interval: 1m\n    input_series:\n"
                       "      - series: 'kube_pod_container_status_restarts_total{namespace=\"heatspindle\",pod=\"b-1\",container=\"heatspindle\"}'\n"
                       "        values: '0 0 0 1 1 1'\n"
                       "      - series: 'kube_pod_container_status_restarts_total{namespace=\"heatspindle\",pod=\"b-2\",container=\"heatspindle\"}'\n"
                       "        values: '0 0 0 0 0 0'\n"
                       "      - series: 'kube_pod_info{namespace=\"heatspindle\",pod=\"b-1\",node=\"node-7\"}'\n"
                       "        values: '1 1 1 1 1 1'\n"
                       "      - series: 'kube_pod_info{namespace=\"heatspindle\",pod=\"b-2\",node=\"node-8\"}'\n"
                       "        values: '1 1 1 1 1 1'\n"
                       "    alert_rule_test:\n"
                       "      - eval_time: 2m\n        alertname: HeatspindleBurnInRestarted\n        exp_alerts: []\n"
                       "      - eval_time: 5m\n        alertname: HeatspindleBurnInRestarted\n        exp_alerts:\n"
                       "          - exp_labels: {node: node-7}\n"
                       "            exp_annotations:\n"
                       "              summary: 'The burn-in on node-7 restarted in the last hour: kubectl describe pod -n"
                       " heatspindle (its Last State tells why)'\n")
        done = subprocess.run([tool("promtool"), "test", "rules", tests], capture_output=True, text=True, timeout=60,
                              check=False)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)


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
    global SOAK, PROGRAM, RULES, PORT_BASE  # pylint: disable=global-statement
    parser = argparse.ArgumentParser()
    parser.add_argument("--soak", required=True)
    parser.add_argument("--program", required=True)
    parser.add_argument("--rules", nargs="+", required=True)
    parser.add_argument("--port-base", type=int, default=None)
    known, rest = parser.parse_known_args()
    SOAK, PROGRAM, RULES = known.soak, known.program, known.rules
    PORT_BASE = known.port_base if known.port_base is not None else free_port_base()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
