#!/usr/bin/env python3
"""The soak's own cost: the CPU time heatspindle-soak itself takes per second
of a soak at a 1 s interval, for a few shapes of load, read from its own
/proc/PID/stat while it runs (its workers' and launcher's time is not its own).

The cost grows with the processors it judges and the workers it reads; the
shapes separate the two, so that the figures extrapolate to a large node.
Every soak runs in a process group of its own and is ended before the script
exits, also when a measurement fails.

With --metrics-port PORT each shape runs once more with --metrics (a file in
a temporary folder) and --listen 127.0.0.1:PORT, scraped once a second as
Prometheus would: what the metrics add. --cpu N puts the one-CPU shapes on
index N instead of 0 (and leaves out count all).

  bench/soak_cost.py [--soak PATH] [--seconds S] [--smoke] [--json FILE] [--cpu N] [--metrics-port PORT]
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOAK = os.path.join(ROOT, "build", "native", "heatspindle-soak")


def cpu_seconds(pid):
    """The process's CPU time: schedstat's run time in ns (stat's ticks are too coarse here)."""
    with open(f"/proc/{pid}/schedstat") as schedstat:
        return int(schedstat.read().split()[0]) / 1e9


def scrape(url, stop):
    """GETs `url` once a second until `stop` is set."""
    while not stop.wait(1):
        try:
            with urllib.request.urlopen(url, timeout=5) as answer:
                answer.read()
        except OSError:
            pass


def measure(soak, arguments, seconds, options=(), url=None):
    """The soak's CPU share of one CPU over the middle of a soak of `seconds` + 4 s."""
    process = subprocess.Popen([soak, "--interval", "1s", *options, f"{seconds + 4}s", *arguments],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    stop = threading.Event()
    scraper = threading.Thread(target=scrape, args=(url, stop)) if url else None
    if scraper:
        scraper.start()
    try:
        time.sleep(2)  # past the start-up
        first_cpu, first_wall = cpu_seconds(process.pid), time.monotonic()
        time.sleep(seconds)
        last_cpu, last_wall = cpu_seconds(process.pid), time.monotonic()
        return (last_cpu - first_cpu) / (last_wall - first_wall)
    finally:
        stop.set()
        if scraper:
            scraper.join()
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--soak", default=SOAK)
    parser.add_argument("--seconds", type=int, default=20)
    parser.add_argument("--smoke", action="store_true", help="a short run that only checks the script works")
    parser.add_argument("--json")
    parser.add_argument("--cpu", type=int)
    parser.add_argument("--metrics-port", type=int)
    options = parser.parse_args()
    seconds = 2 if options.smoke else options.seconds
    cpus = sorted(os.sched_getaffinity(0))
    cpu = str(options.cpu or 0)
    shapes = [("1 CPU, 1 worker", ["cores", cpu])]
    if options.cpu is None:
        shapes.append((f"{len(cpus)} CPUs, 1 worker each", ["count", "all"]))
    for workers in ([16] if options.smoke else [256, 1024]):
        shapes.append((f"1 CPU, {workers} workers", ["cores", *([cpu] * workers)]))
    results = []
    with tempfile.TemporaryDirectory() as folder:
        for name, arguments in shapes:
            share = measure(options.soak, arguments, seconds)
            results.append({"shape": name, "soak_cpu_share": share})
            print(f"{name:40} soak's own CPU: {share * 100:6.3f} % of one CPU")
            if options.metrics_port:
                address = f"127.0.0.1:{options.metrics_port}"
                share = measure(options.soak, arguments, seconds,
                                ["--metrics", os.path.join(folder, "soak.prom"), "--listen", address],
                                f"http://{address}/metrics")
                results.append({"shape": name + ", --metrics and --listen", "soak_cpu_share": share})
                print(f"{name + ', metrics':40} soak's own CPU: {share * 100:6.3f} % of one CPU")
    if options.json:
        with open(options.json, "w") as out:
            json.dump(results, out, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
