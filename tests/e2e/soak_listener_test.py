#!/usr/bin/env python3
"""heatspindle-soak's --listen against clients that abuse it: slow clients (a
byte every 2 s), a flood of 1000 requests at once (curl --parallel), a gzip
body that inflates to 1 GiB, a POST without a body, 1000 requests asking for
brotli. Through each, the soak's resident memory stays within a bound of its
own before the abuse, its CPUs hold (PASS), a scrape beside the abuse is
answered within a second, and the soak ends within a second of its time (or
of a SIGTERM). Also: --listen :PORT answers on IPv4 and IPv6, [::1]:PORT on
IPv6's loopback.

Usage: soak_listener_test.py --soak SOAK --program HEATSPINDLE [unittest arguments]

The soak loads the last two CPUs this process may run on, at the weight
tests/weighted.sh gives this test; the abuse clients run on the same two
CPUs at the default weight (moved out of that cgroup, where there is one),
as anyone who reaches the port would. Every process the test starts is in a
process group of its own and ended by it, also when a test fails.
"""

import argparse
import gzip
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

from proc_reading import cpu_list, emulated, sanitized

SOAK = PROGRAM = None
# The soak's run, and how late it may end: well above what its end takes
# (the load's end and its outputs, some ms), well below any client's time-out.
DURATION_S = 8
LATE_S = 1.0
# A flood's soak: long enough for curl, at the default weight on the load's
# CPUs, to send all of its requests (about 5 s here) before the soak ends.
FLOOD_S = 20
SCRAPE_S = 1.0  # a scrape beside the abuse is answered within this
# Its resident memory may grow this much over what it had before the abuse:
# the listener holds at most 1024 connections, each at most 8 KiB of its
# request and 1 KiB of its own, and shares one answer among them (the bomb
# alone once inflated to 1 GiB). AddressSanitizer keeps freed memory aside.
GROWTH_MIB = 12


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def resident_kib(pid):
    """(VmRSS, VmHWM) of `pid` in KiB, or None once it has gone."""
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as status:
            fields = dict(line.split(":", 1) for line in status if ":" in line)
        return int(fields["VmRSS"].split()[0]), int(fields["VmHWM"].split()[0])
    except (FileNotFoundError, ProcessLookupError, KeyError):
        return None


def unweighted():
    """A preexec step: out of weighted.sh's cgroup, back into its parent (the
    default weight), where there is one."""
    folder = os.environ.get("HEATSPINDLE_WEIGHTED", "none")
    if folder != "none":
        with open(os.path.join(os.path.dirname(folder), "cgroup.procs"), "w", encoding="ascii") as procs:
            procs.write(str(os.getpid()))


def bomb():
    """1 GiB of zeros, gzipped: about 1 MB."""
    chunk = bytes(1 << 20)
    packer = gzip.zlib.compressobj(9, gzip.zlib.DEFLATED, 31)
    parts = [packer.compress(chunk) for _ in range(1024)]
    parts.append(packer.flush())
    return b"".join(parts)


class Soak:
    """The soak in a process group of its own, its stdout lines timed as they come."""

    def __init__(self, words, affinity):
        self.popen = subprocess.Popen(words, start_new_session=True, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True,
                                      preexec_fn=lambda: os.sched_setaffinity(0, affinity))
        self.lines = []  # (monotonic time, line)
        self.err = ""
        self.readers = [threading.Thread(target=self.read_out, daemon=True),
                        threading.Thread(target=self.read_err, daemon=True)]
        self.ended_at = None
        self.readers.append(threading.Thread(target=self.await_end, daemon=True))
        for reader in self.readers:
            reader.start()

    def await_end(self):
        # When it ends, left for Popen to reap.
        try:
            os.waitid(os.P_PID, self.popen.pid, os.WEXITED | os.WNOWAIT)
        except ChildProcessError:
            pass  # reaped already (ended and closed)
        self.ended_at = time.monotonic()

    def read_out(self):
        for line in self.popen.stdout:
            self.lines.append((time.monotonic(), line))

    def read_err(self):
        self.err = self.popen.stderr.read()

    def started_at(self):
        """When it said it started the load."""
        for at, line in self.lines:
            if line.startswith("heatspindle-soak: soaking"):
                return at
        return None

    def wait(self, timeout):
        deadline = time.monotonic() + timeout
        while self.popen.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        for reader in self.readers:
            reader.join(5)
        return self.popen.returncode

    def close(self):
        if self.popen.poll() is None:
            try:
                os.killpg(self.popen.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.popen.wait()
        for reader in self.readers:
            reader.join(5)
        self.popen.stdout.close()
        self.popen.stderr.close()

    def context(self):
        out = "".join(line for _, line in self.lines)
        return f"\nstatus {self.popen.returncode}\n--- stdout\n{out}\n--- stderr\n{self.err}"


def slow_client(port, stop, delay):
    """Requests sent a byte every 2 s, from `delay` on, each on a connection
    made again when the listener has closed the last, until `stop`."""
    if stop.wait(delay):
        return
    while not stop.is_set():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as client:
                for byte in b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 4096:
                    client.sendall(bytes([byte]))
                    if stop.wait(2):
                        return
        except OSError:
            stop.wait(0.05)  # closed by the listener: what a slow client gets


class Abuse(unittest.TestCase):
    BOMB = None

    @classmethod
    def setUpClass(cls):
        with open("/sys/devices/system/cpu/online", encoding="ascii") as online:
            cls.numbered = sorted(cpu_list(online.read()))
        mine = sorted(os.sched_getaffinity(0) & set(cls.numbered))
        if len(mine) < 2:
            raise unittest.SkipTest(f"two processors are needed, this process may run on {len(mine)}")
        cls.cpus = mine[-2:]
        cls.BOMB = bomb()

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="soak-listener-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.port = free_port()
        self.stop = threading.Event()
        self.addCleanup(self.stop.set)

    def soak(self, listen=None, duration=DURATION_S):
        mode = ["cores"] + [str(self.numbered.index(cpu)) for cpu in self.cpus]
        soak = Soak([SOAK, "--program", PROGRAM, "--interval", "500ms", "--listen", listen or f":{self.port}",
                     "--report", os.path.join(self.folder, "soak.json"), f"{duration}s"] + mode,
                    set(self.numbered))
        self.addCleanup(soak.close)
        return soak

    def client(self, words, **how):
        """An abuse client on the soak's CPUs at the default weight."""
        def prepare():
            os.sched_setaffinity(0, set(self.cpus))
            unweighted()
        process = subprocess.Popen(words, start_new_session=True, preexec_fn=prepare, **how)

        def end():
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        self.addCleanup(end)
        return process

    def scrape(self, url=None, timeout=SCRAPE_S):
        """(status, seconds) of one GET of /metrics, or (None, reason)."""
        start = time.monotonic()
        try:
            with urllib.request.urlopen(url or f"http://127.0.0.1:{self.port}/metrics", timeout=timeout) as answer:
                answer.read()
                return answer.status, time.monotonic() - start
        except urllib.error.HTTPError as error:
            return error.code, time.monotonic() - start
        except OSError as error:
            return None, str(error)

    def served(self, soak):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and soak.popen.poll() is None:
            if self.scrape(timeout=2)[0] == 200:
                return
            time.sleep(0.1)
        soak.wait(5)
        self.fail("the listener never answered 200" + soak.context())

    def judge(self, soak, start_abuse, ends_by=None, duration=DURATION_S):
        """Runs `start_abuse` once the soak serves, scrapes beside it every
        0.3 s until the soak ends, and judges memory, scrapes, verdict and end."""
        self.served(soak)
        time.sleep(1)
        before = resident_kib(soak.popen.pid)
        self.assertIsNotNone(before, soak.context())
        threading.Thread(target=start_abuse, daemon=True).start()  # scraped from now on, beside it
        slow, scrapes, peak = [], 0, before[1]
        give_up = time.monotonic() + duration + 20  # far past its end: no longer waited for
        while soak.popen.poll() is None and time.monotonic() < give_up:
            status, took = self.scrape()
            now = resident_kib(soak.popen.pid)
            if now:
                peak = max(peak, now[1])
            if soak.popen.poll() is not None:
                break  # ended while it scraped: judged by the end below
            scrapes += 1
            if status != 200 or took > SCRAPE_S:
                slow.append((status, took))
            if ends_by and time.monotonic() >= ends_by[0]:
                os.kill(soak.popen.pid, signal.SIGTERM)
                ends_by = (float("inf"), time.monotonic())
            time.sleep(0.3)
        status = soak.wait(1)
        self.assertIsNotNone(status, "still running 20 s after its time" + soak.context())
        growth = GROWTH_MIB * (16 if sanitized(SOAK) else 1) * 1024
        self.assertLessEqual(peak, before[0] + growth,
                             f"resident {before[0]} kB before the abuse, {peak} kB at its peak" + soak.context())
        self.assertEqual(slow, [], f"of {scrapes} scrapes, these were not answered 200 within {SCRAPE_S} s")
        self.assertGreater(scrapes, 3, soak.context())
        if ends_by:
            self.assertEqual(status, 4, soak.context())
            late = soak.ended_at - ends_by[1]
            self.assertLess(late, LATE_S, f"ended {late:.2f} s after its SIGTERM" + soak.context())
        else:
            self.assertEqual(status, 0, soak.context())
            self.assertIn("Verdict: PASS", soak.context())
            late = soak.ended_at - (soak.started_at() + duration)
            self.assertLess(late, LATE_S, f"ended {late:.2f} s after its time" + soak.context())
        print(f"\n  resident {before[0]} kB before, peak {peak} kB; {scrapes} scrapes; ended {late:.2f} s late",
              file=sys.stderr)

    def start_slow(self, count=4):
        # A half second apart: whenever the soak ends, one of them has held
        # its connection for no more than half of the listener's 2 s.
        for index in range(count):
            threading.Thread(target=slow_client, args=(self.port, self.stop, index * 0.5), daemon=True).start()

    def curl(self, count, *options):
        config = os.path.join(self.folder, "urls")
        with open(config, "w", encoding="ascii") as file:
            file.write(f'url = "http://127.0.0.1:{self.port}/metrics"\noutput = "/dev/null"\n' * count)
        self.codes = open(os.path.join(self.folder, "codes"), "w+", encoding="ascii")  # pylint: disable=consider-using-with
        self.addCleanup(self.codes.close)
        self.curl_errors = open(os.path.join(self.folder, "errors"), "w+", encoding="ascii")  # pylint: disable=consider-using-with
        self.addCleanup(self.curl_errors.close)
        return self.client(["curl", "--silent", "--show-error", "--no-progress-meter", "--parallel", "--parallel-max", "1000", "--max-time", "30",
                            "--write-out", "%{http_code} %header{content-encoding}\\n", *options, "--config", config],
                           stdout=self.codes, stderr=self.curl_errors)

    def flood_ended(self, flood):
        """The flood's answers, once its curl has ended: each request answered
        (200), or cut unanswered (curl's 52, "Empty reply") where curl, at the
        default weight on the load's CPUs, sent it later than the listener's
        2 s after its connection; never refused, reset or left waiting."""
        flood.wait(30)
        self.codes.seek(0)
        codes = self.codes.read().split("\n")[:-1]
        self.curl_errors.seek(0)
        errors = {line.split(")")[0] + ")" for line in self.curl_errors.read().splitlines()}
        self.assertEqual(len(codes), 1000)
        self.assertLessEqual(errors, {"curl: (52)"}, self.curl_errors.read())
        answered = [code for code in codes if code.startswith("200")]
        self.assertGreater(len(answered), 0)
        print(f"  {len(answered)} of 1000 answered, the others cut by the deadline", file=sys.stderr)
        return answered, [code for code in codes if not code.startswith("200")]

    def test_slow_clients(self):
        self.judge(self.soak(), self.start_slow)

    def test_slow_clients_then_sigterm(self):
        soak = self.soak(duration=30)
        self.judge(soak, self.start_slow, ends_by=(time.monotonic() + 8, None))

    def test_a_flood_of_1000_requests(self):
        flood = []
        self.judge(self.soak(duration=FLOOD_S), lambda: flood.append(self.curl(1000)), duration=FLOOD_S)
        _, cut = self.flood_ended(flood[0])
        self.assertEqual(set(cut), set() if not cut else {"000 "})

    def test_brotli_asked_1000_times_is_never_given(self):
        flood = []
        self.judge(self.soak(duration=FLOOD_S), lambda: flood.append(self.curl(1000, "--header", "Accept-Encoding: br")),
                   duration=FLOOD_S)
        answered, _ = self.flood_ended(flood[0])
        self.assertEqual(set(answered), {"200 "}, "answered, uncompressed")

    def test_a_compression_bomb_and_a_post_without_a_body(self):
        bomb_file = os.path.join(self.folder, "bomb.gz")
        with open(bomb_file, "wb") as file:
            file.write(self.BOMB)

        def start():
            for method in ("POST", "GET", "PUT"):
                for _ in range(3):
                    self.client(["curl", "--silent", "--output", "/dev/null", "--max-time", "20", "-X", method,
                                 "--header", "Content-Encoding: gzip", "--data-binary", f"@{bomb_file}",
                                 f"http://127.0.0.1:{self.port}/metrics"])
            for _ in range(20):
                self.client(["curl", "--silent", "--output", "/dev/null", "--max-time", "20", "-X", "POST",
                             f"http://127.0.0.1:{self.port}/metrics"])
        self.judge(self.soak(), start)

    def test_refusals(self):
        soak = self.soak()
        self.served(soak)
        url = f"http://127.0.0.1:{self.port}/metrics"
        # One thread serves, at the lowest nice value (19), in the normal
        # policy (0). Under QEMU user mode, QEMU adds a thread of its own.
        threads = []
        for task in os.listdir(f"/proc/{soak.popen.pid}/task"):
            with open(f"/proc/{soak.popen.pid}/task/{task}/stat", encoding="ascii") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
                threads.append((int(fields[38]), int(fields[16])))  # policy, nice
        self.assertEqual(len(threads), 3 if emulated(SOAK) else 2, "the soak and its listener")
        self.assertEqual(threads.count((0, 19)), 1, f"the listener's (policy, nice): {threads}")
        for words, first_line in (
                (["-X", "POST"], "HTTP/1.1 405 Method Not Allowed"),
                (["-X", "DELETE"], "HTTP/1.1 405 Method Not Allowed"),
                (["--data-binary", "abc"], "HTTP/1.1 405 Method Not Allowed"),
                (["-X", "GET", "--data-binary", "abc"], "HTTP/1.1 413 Payload Too Large"),
                (["--header", "Content-Encoding: gzip"], "HTTP/1.1 415 Unsupported Media Type"),
                (["--header", "X-Long: " + "a" * 9000], "HTTP/1.1 431 Request Header Fields Too Large"),
                (["--head"], "HTTP/1.1 200 OK"),
                (["--header", "Accept-Encoding: br, gzip"], "HTTP/1.1 200 OK")):
            with self.subTest(words=words[:2]):
                done = subprocess.run(["curl", "--silent", "--max-time", "5", "--include", *words, url],
                                      capture_output=True, timeout=30, check=False)
                head = done.stdout.split(b"\r\n\r\n")[0].decode(errors="replace")
                self.assertEqual(head.split("\r\n")[0], first_line, head)
                self.assertNotIn("content-encoding", head.lower())
        soak.wait(30)

    def test_a_request_trickled_is_cut_at_its_deadline(self):
        # A byte every 0.5 s, each read well within any per-read time-out: the
        # listener's 2 s is the whole request's, so it closes the connection
        # about 2 s after it was made, unanswered (a margin of 1.5 s).
        soak = self.soak()
        self.served(soak)
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as client:
            made, answer = time.monotonic(), b""
            client.settimeout(0.5)
            for byte in b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 10:
                try:
                    client.sendall(bytes([byte]))
                    answer = client.recv(4096)
                    if not answer:
                        break
                except socket.timeout:
                    continue
                except OSError:
                    break
            closed = time.monotonic() - made
        self.assertEqual(answer, b"")
        self.assertLess(closed, 2 + 1.5, f"closed {closed:.1f} s after it was made")
        self.assertGreaterEqual(closed, 1.9, f"closed {closed:.1f} s after it was made")
        soak.wait(30)

    def test_every_address_and_ipv6_loopback(self):
        if not socket.has_ipv6 or not os.path.exists("/proc/net/if_inet6"):
            self.skipTest("no IPv6 on this host")
        soak = self.soak()
        self.served(soak)
        for url in (f"http://127.0.0.1:{self.port}/metrics", f"http://[::1]:{self.port}/metrics"):
            self.assertEqual(self.scrape(url, 5)[0], 200, url)
        soak.wait(30)
        loopback = self.soak(listen=f"[::1]:{self.port}")
        deadline = time.monotonic() + 20
        while self.scrape(f"http://[::1]:{self.port}/metrics", 2)[0] != 200 and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.scrape(f"http://[::1]:{self.port}/metrics", 5)[0], 200, loopback.context())
        self.assertIsNone(self.scrape(f"http://127.0.0.1:{self.port}/metrics", 2)[0], "IPv6's loopback alone")
        loopback.wait(30)


def main():
    global SOAK, PROGRAM  # pylint: disable=global-statement
    parser = argparse.ArgumentParser()
    parser.add_argument("--soak", required=True)
    parser.add_argument("--program", required=True)
    known, rest = parser.parse_known_args()
    SOAK, PROGRAM = known.soak, known.program
    if shutil.which("curl") is None:
        raise SystemExit("curl is not installed (scripts/packages-test.txt)")
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
