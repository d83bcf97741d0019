#!/usr/bin/env python3
"""heatspindle-soak compare end to end: three real soaks, one of them on a
processor held back for real (its worker stopped and continued, 60 % of every
second), compared from their JSON reports and from a Kubernetes pod list built
from their --message files, as `kubectl get pods -o json` gives it.

Usage: soak_compare_test.py --soak SOAK --program HEATSPINDLE [unittest arguments]

Every process it starts is in a process group of its own, ended by it also
when a test fails.
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from proc_reading import children, cpu_list

SOAK = PROGRAM = None
GAP = "40"  # far from both the spread of healthy runs and the held-back one's 60 %


def last_cpu_index():
    """The program's index of the last CPU this process may run on, and the online CPUs."""
    with open("/sys/devices/system/cpu/online", encoding="ascii") as online:
        numbered = sorted(cpu_list(online.read()))
    return numbered.index(max(os.sched_getaffinity(0) & set(numbered))), set(numbered)


def put(obj, path, value):
    """Sets the member that `path` names as kubectl's JSONPath does (".spec.nodeName")."""
    *parents, last = path.split(".")[1:]
    for key in parents:
        obj = obj.setdefault(key, {})
    obj[last] = value


def rows_of(table):
    """The cells of each row of compare's table, header left out."""
    lines = table.split("\n\n")[0].splitlines()
    return [re.split(r"\s{2,}", line.strip()) for line in lines[1:]]


class Compare(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="soak-compare-")
        cls.index, cls.affinity = last_cpu_index()
        cls.statuses = [cls.soak(name, held_back=name == "c") for name in ("a", "b", "c")]
        # A worker that crashes fails its CPU; one killed from outside would only disturb it.
        cls.ended = {"failed": cls.soak_ended("failed", signal.SIGSEGV),
                     "stopped": cls.soak_ended("stopped-by-term", signal.SIGTERM)}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, True)

    @classmethod
    def path(cls, name):
        return os.path.join(cls.folder, name)

    @classmethod
    def soak(cls, name, held_back):
        """A 6 s soak of one processor: its report and its message; held back:
        its worker stopped 0.6 s of every second, from the start."""
        words = [SOAK, "--program", PROGRAM, "--interval", "250ms", "--min-busy", "10", "--max-drop", "80",
                 "--report", cls.path(f"{name}.json"), "--message", cls.path(f"{name}.message"),
                 "6s", "core", str(cls.index)]
        process = subprocess.Popen(words, start_new_session=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True, preexec_fn=lambda: os.sched_setaffinity(0, cls.affinity))
        stop = threading.Event()

        def hold_back():
            while not stop.is_set() and process.poll() is None:
                for worker in children(process.pid):
                    try:
                        os.kill(worker, signal.SIGSTOP)
                        time.sleep(0.6)
                        os.kill(worker, signal.SIGCONT)
                    except ProcessLookupError:
                        pass
                time.sleep(0.4)

        holder = threading.Thread(target=hold_back) if held_back else None
        try:
            if holder:
                holder.start()
            out, err = process.communicate(timeout=60)
        finally:
            stop.set()
            if holder:
                holder.join()
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
                process.communicate()
        return process.returncode, out, err

    @classmethod
    def soak_ended(cls, name, how):
        """A soak of one processor ended early, once it runs: its worker crashed
        by SIGSEGV (FAIL), or the soak itself stopped by SIGTERM, as a drain
        stops it (INCOMPLETE); its status and message. Thresholds any running
        load holds: the ending alone decides."""
        words = [SOAK, "--program", PROGRAM, "--min-busy", "0", "--max-drop", "100",
                 "--message", cls.path(f"{name}.message"), "60s", "core", str(cls.index)]
        process = subprocess.Popen(words, start_new_session=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True, preexec_fn=lambda: os.sched_setaffinity(0, cls.affinity))
        try:
            deadline = time.monotonic() + 30
            worker = None
            while worker is None and time.monotonic() < deadline and process.poll() is None:
                load = children(process.pid)
                for pid in load + [grandchild for child in load for grandchild in children(child)]:
                    try:
                        if len(os.sched_getaffinity(pid)) == 1:
                            worker = pid
                    except OSError:
                        pass
                time.sleep(0.05)
            time.sleep(1.5)  # a few readings of it
            if worker is None:
                raise AssertionError("no pinned worker of the soak seen")
            if how == signal.SIGSEGV:
                os.kill(worker, signal.SIGSEGV)
            else:
                process.send_signal(how)
            out, err = process.communicate(timeout=30)
        finally:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
                process.communicate()
        with open(cls.path(f"{name}.message"), encoding="utf-8") as file:
            return process.returncode, file.read(), out + err

    def message(self, name):
        with open(self.path(f"{name}.message"), encoding="utf-8") as file:
            return file.read()

    def compare(self, arguments, stdin=None):
        done = subprocess.run([SOAK, "compare", "--max-node-gap", GAP] + arguments, input=stdin,
                              capture_output=True, text=True, timeout=30, check=False)
        return done.returncode, done.stdout, done.stderr

    def pod_list(self, names):
        """A List of pods, one per soak, on nodes node-NAME; the second's
        message in lastState (its container since restarted)."""
        items = []
        for i, name in enumerate(names):
            with open(self.path(f"{name}.message"), encoding="utf-8") as file:
                terminated = {"terminated": {"exitCode": 0, "reason": "Completed", "message": file.read()}}
            status = {"name": "soak", "state": terminated}
            if i == 1:
                status = {"name": "soak", "state": {"running": {}}, "lastState": terminated}
            pod = {"apiVersion": "v1", "kind": "Pod"}
            for path, value in ((".metadata.name", f"fleet-{name}"), (".spec.nodeName", f"node-{name}"),
                                (".status.containerStatuses", [status])):
                put(pod, path, value)
            items.append(pod)
        return json.dumps({"apiVersion": "v1", "kind": "List", "items": items, "metadata": {}})

    def test_the_soaks_ran(self):
        for status, out, err in self.statuses:
            self.assertEqual(status, 0, out + err)

    def test_both_forms_flag_the_held_back_node(self):
        with open(self.path("a.json"), encoding="utf-8") as file:
            host = json.load(file)["host"]
        for form, (status, out, err) in {
            "reports": self.compare([self.path(f"{name}.json") for name in "abc"]),
            "pod list": self.compare(["-"], self.pod_list("abc")),
        }.items():
            with self.subTest(form):
                self.assertEqual(status, 1, out + err)
                rows = rows_of(out)
                self.assertEqual([row[0] for row in rows],
                                 [host] * 3 if form == "reports" else ["node-a", "node-b", "node-c"], out)
                self.assertEqual([row[1] for row in rows], ["PASS"] * 3, out)
                self.assertEqual([row[4] for row in rows], ["3"] * 3, out)
                gaps = [float(row[3].rstrip(" %")) for row in rows]
                self.assertLess(gaps[2], -float(GAP), out)
                self.assertTrue(all(gap > -float(GAP) for gap in gaps[:2]), out)
                self.assertIn("below the median of its 3 nodes", out)
                self.assertTrue(out.rstrip().endswith("3 nodes: 0 failed, 1 below their group"), out)

    def test_healthy_nodes_pass(self):
        for arguments, stdin in (([self.path("a.json"), self.path("b.json")], None), (["-"], self.pod_list("ab"))):
            status, out, err = self.compare(arguments, stdin)
            self.assertEqual(status, 0, out + err)
            self.assertTrue(out.rstrip().endswith("2 nodes: 0 failed, 0 below their group"), out)

    def passed(self):
        """A report of a soak that passes on any machine (thresholds any running load holds)."""
        report = self.path("passed.json")
        if not os.path.exists(report):
            done = subprocess.run([SOAK, "--program", PROGRAM, "--report", report, "--min-busy", "0", "--max-drop",
                                   "100", "1s", "core", str(self.index)], capture_output=True, text=True,
                                  timeout=60, check=False, start_new_session=True,
                                  preexec_fn=lambda: os.sched_setaffinity(0, self.affinity))
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return report

    def ended_without_a_verdict(self, name, boot_id=None, message=False):
        """A soak of `name`.json killed by SIGKILL once its report runs (its
        boot id set to `boot_id`, as a reset leaves it), then a soak of the
        same report that runs its time (its --message `name`.message where
        `message`)."""
        report = self.path(f"{name}.json")
        words = [SOAK, "--program", PROGRAM, "--report", report, "--min-busy", "0", "--max-drop", "100"]
        # Its indices number every online CPU, as the class's soaks do.
        every_cpu = lambda: os.sched_setaffinity(0, self.affinity)  # noqa: E731
        first = subprocess.Popen(words + ["60s", "core", str(self.index)], start_new_session=True,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=every_cpu)
        try:
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                try:
                    with open(report, encoding="utf-8") as file:
                        if json.load(file).get("state") == "running":
                            break
                except (OSError, ValueError):
                    pass
                time.sleep(0.05)
        finally:
            os.killpg(first.pid, signal.SIGKILL)
            first.wait()
        if boot_id is not None:
            with open(report, encoding="utf-8") as file:
                left = json.load(file)
            left["run"]["boot_id"] = boot_id
            with open(report, "w", encoding="utf-8") as file:
                json.dump(left, file)
        after = ["--message", self.path(f"{name}.message")] if message else []
        done = subprocess.run(words + after + ["1s", "core", str(self.index)], capture_output=True, text=True, timeout=60,
                              check=False, start_new_session=True, preexec_fn=every_cpu)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return report, done.stderr

    def test_a_node_without_a_pass_is_never_0(self):
        # A soak stopped by SIGINT: INCOMPLETE, alone or beside a PASS.
        report = self.path("stopped.json")
        # Thresholds that any running load holds: the stop alone decides.
        process = subprocess.Popen([SOAK, "--program", PROGRAM, "--report", report, "--min-busy", "0",
                                    "--max-drop", "100", "60s", "core", str(self.index)],
                                   start_new_session=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   preexec_fn=lambda: os.sched_setaffinity(0, self.affinity))
        try:
            time.sleep(2)
            process.send_signal(signal.SIGINT)
            out, err = process.communicate(timeout=30)
        finally:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
                process.communicate()
        self.assertEqual(process.returncode, 4, out + err)
        for inputs in ([report], [self.passed(), report]):
            with self.subTest(inputs=inputs):
                status, out, err = self.compare(inputs)
                self.assertEqual(status, 4, out + err)
                self.assertEqual(rows_of(out)[-1][1], "INCOMPLETE", out)
                self.assertIn(": no PASS: Verdict: INCOMPLETE - stopped early by SIGINT", out)
                self.assertTrue(out.rstrip().endswith(", 1 without a PASS"), out)

    def test_a_killed_soak_and_a_restart_before_a_pass(self):
        # The soak before a PASS was killed (this boot), or the machine reset
        # under it (its report of another boot): KILLED is no PASS (4),
        # RESTARTED a failure (1), from the reports and from the messages.
        killed, said = self.ended_without_a_verdict("killed")
        self.assertRegex(said.splitlines()[0], r"^heatspindle-soak: the soak started at .* ended without a verdict "
                                               r"(after at least .*|before its first reading): the soak was killed$")
        restarted, said = self.ended_without_a_verdict("restarted", boot_id="00000000-0000-4000-8000-000000000000")
        self.assertTrue(said.splitlines()[0].endswith(": the machine restarted"), said)
        for inputs, status, verdicts in (([self.passed(), killed], 4, ["PASS", "KILLED"]),
                                         ([killed, restarted], 1, ["KILLED", "RESTARTED"])):
            with self.subTest(inputs=inputs):
                status_got, out, err = self.compare(inputs)
                self.assertEqual(status_got, status, out + err)
                self.assertEqual([row[1] for row in rows_of(out)], verdicts, out)
                self.assertIn("ended without a verdict", out)
        with open(restarted, encoding="utf-8") as file:
            message = "heatspindle-soak/1 " + json.dumps({
                "host": "h", "cpu_model": "m", "kernel": "k", "verdict": "PASS", "cpus": 1,
                "previous": json.load(file)["previous"], "groups": []})
        pod = {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": "fleet-r"}, "spec": {"nodeName": "node-r"},
               "status": {"containerStatuses": [{"name": "soak", "state": {"terminated": {"message": message}}}]}}
        status, out, err = self.compare(["-"], json.dumps(pod))
        self.assertEqual((status, rows_of(out)[0][1]), (1, "RESTARTED"), out + err)

    def test_a_fleets_pods_as_a_cluster_lists_them(self):
        """Pod lists as a cluster gives them, from the real soaks' messages: a
        node's pods of an old run and of the new one, a pod that a drain
        ended and the one that ran after it, pods running and pending, a Job
        whose pod is gone (its deadline passed), a group of one node, and a
        machine that restarted under the soak that a disruption ended."""
        self.assertEqual(self.ended["failed"][0], 1, self.ended["failed"])
        self.assertTrue(self.ended["failed"][1].splitlines()[1].startswith("Verdict: FAIL"), self.ended["failed"])
        self.assertEqual(self.ended["stopped"][0], 4, self.ended["stopped"])
        self.assertIn("Verdict: INCOMPLETE - stopped early by SIGTERM", self.ended["stopped"][1])
        self.ended_without_a_verdict("restarted-pod", boot_id="00000000-0000-4000-8000-000000000001",
                                                    message=True)
        passed, failed, drained = self.message("a"), self.message("failed"), self.message("stopped-by-term")
        rebooted = self.message("restarted-pod")

        def pod(node, job, created, started, message=None, phase=None, disrupted=False):
            """A fleet Job's pod as kubectl gives it; times in seconds after 10:00."""
            at = lambda seconds: time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(1799056800 + seconds))  # noqa: E731
            status = {"name": "heatspindle", "state": {"running": {}} if message is None else
                      {"terminated": {"exitCode": 0, "message": message}}}
            phase = phase or ("Running" if message is None else "Succeeded")
            conditions = [{"type": "DisruptionTarget", "status": "True", "reason": "EvictionByEvictionAPI"}] \
                if disrupted else []
            item = {"apiVersion": "v1", "kind": "Pod",
                    "metadata": {"name": f"{job}-{started}", "creationTimestamp": at(created),
                                 "labels": {"batch.kubernetes.io/job-name": job, "job-name": job}},
                    "spec": {"nodeName": node},
                    "status": {"phase": phase, "conditions": conditions}}
            if phase != "Pending":
                item["status"]["startTime"] = at(started)
                item["status"]["containerStatuses"] = [status]
            return item

        def job(node, name):
            term = {"matchFields": [{"key": "metadata.name", "operator": "In", "values": [node]}]}
            return {"apiVersion": "batch/v1", "kind": "Job", "metadata": {"name": name},
                    "spec": {"template": {"spec": {"affinity": {"nodeAffinity": {
                        "requiredDuringSchedulingIgnoredDuringExecution": {"nodeSelectorTerms": [term]}}}}}}}

        listed = lambda *items: json.dumps({"apiVersion": "v1", "kind": "List", "items": list(items)})  # noqa: E731
        # case, pod list, --nodes, status, the rows' (node, verdict), the count line's end
        cases = (
            ("an old run's FAIL and the new run's PASS",
             listed(pod("node-a", "old-a", 0, 5, failed, "Failed"), pod("node-a", "new-a", 900, 905, passed),
                    pod("node-b", "new-b", 900, 903, passed), pod("node-c", "new-c", 900, 904, passed)),
             None, 0, [("node-a", "PASS"), ("node-b", "PASS"), ("node-c", "PASS")], "3 nodes: 0 failed, 0 below their group"),
            ("a pod ended by a drain, then the soak that ran again",
             listed(pod("node-a", "run-a", 0, 5, drained, "Failed", disrupted=True), pod("node-a", "run-a", 0, 300, passed),
                    pod("node-b", "run-b", 0, 5, passed)),
             None, 0, [("node-a", "PASS"), ("node-b", "PASS")], "2 nodes: 0 failed, 0 below their group"),
            ("a pod ended by a drain, the one after it not yet started",
             listed(pod("node-a", "run-a", 0, 5, drained, "Failed", disrupted=True),
                    pod("node-a", "run-a", 0, 300, phase="Pending"), pod("node-b", "run-b", 0, 5, passed)),
             None, 4, [("node-a", "PENDING"), ("node-b", "PASS")], ", 1 without a PASS"),
            ("pods running and pending",
             listed(pod("node-a", "run-a", 0, 5, passed), pod("node-b", "run-b", 0, 5, passed),
                    pod("node-c", "run-c", 0, 5), pod("node-d", "run-d", 0, 5, phase="Pending")),
             None, 4, [("node-a", "PASS"), ("node-b", "PASS"), ("node-c", "RUNNING"), ("node-d", "PENDING")],
             ", 2 without a PASS"),
            ("a Job past its deadline, its pod gone",
             listed(job("node-a", "run-a"), job("node-b", "run-b"), job("node-c", "run-c"),
                    pod("node-b", "run-b", 0, 5, passed), pod("node-c", "run-c", 0, 5, passed)),
             None, 4, [("node-a", "MISSING"), ("node-b", "PASS"), ("node-c", "PASS")], ", 1 without a PASS"),
            ("the same beside a failed node",
             listed(job("node-a", "run-a"), pod("node-b", "run-b", 0, 5, failed, "Failed"),
                    pod("node-c", "run-c", 0, 5, passed)),
             None, 1, [("node-a", "MISSING"), ("node-b", "FAIL"), ("node-c", "PASS")], ", 1 without a PASS"),
            ("the nodes asked for",
             listed(pod("node-b", "run-b", 0, 5, passed), pod("node-c", "run-c", 0, 5, passed),
                    pod("node-z", "run-z", 0, 5, failed, "Failed")),
             "node-a,node-b,node-c", 4, [("node-a", "MISSING"), ("node-b", "PASS"), ("node-c", "PASS")],
             ", 1 without a PASS"),
            ("the machine restarted under the soak a disruption ended",
             listed(pod("node-a", "run-a", 0, 5, drained, "Failed", disrupted=True),
                    pod("node-a", "run-a", 0, 300, rebooted), pod("node-b", "run-b", 0, 5, passed)),
             None, 1, [("node-a", "RESTARTED"), ("node-b", "PASS")], "2 nodes: 1 failed, 0 below their group"),
            ("a group of one node",
             listed(pod("node-a", "run-a", 0, 5, passed)),
             None, 0, [("node-a", "PASS")], "1 node: 0 failed, 0 below their group"),
        )
        for case, stdin, nodes, status, rows, end in cases:
            with self.subTest(case):
                got, out, err = self.compare((["--nodes", nodes] if nodes else []) + ["-"], stdin)
                self.assertEqual(got, status, out + err)
                table = rows_of(out)
                self.assertEqual([(row[0], row[1]) for row in table], rows, out)
                self.assertTrue(out.rstrip().endswith(end), out)
                if case == "a group of one node":
                    self.assertEqual(table[0][3:5], ["-", "1"], out)
                    self.assertNotIn("%", out, out)
                if "restarted" in case:
                    self.assertIn(": the machine restarted", out)
                for node, verdict in rows:
                    if verdict not in ("PASS", "FAIL"):
                        self.assertIn(f"\n{node}: ", out)

    def test_unreadable_input_is_a_usage_error(self):
        for arguments, stdin, said in ((["/nonexistent.json"], None, "cannot read"),
                                       (["-"], "not json", "not JSON")):
            status, out, err = self.compare(arguments, stdin)
            self.assertEqual(status, 2, out + err)
            self.assertIn(said, err)


def main():
    global SOAK, PROGRAM  # pylint: disable=global-statement
    parser = argparse.ArgumentParser()
    parser.add_argument("--soak", required=True)
    parser.add_argument("--program", required=True)
    known, rest = parser.parse_known_args()
    SOAK, PROGRAM = known.soak, known.program
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
