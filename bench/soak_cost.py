#!/usr/bin/env python3
"""The soak's own cost: the CPU time heatspindle-soak itself takes per second
of a soak at a 1 s interval, for a few shapes of load, read from its own
/proc/PID/stat while it runs (its workers' and launcher's time is not its own).

The cost grows with the processors it judges and the workers it reads; the
shapes separate the two, so that the figures extrapolate to a large node.
Every soak runs in a process group of its own and is ended before the script
exits, also when a measurement fails.

  bench/soak_cost.py [--soak PATH] [--seconds S] [--smoke] [--json FILE]
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOAK = os.path.join(ROOT, "build", "native", "heatspindle-soak")


def cpu_seconds(pid):
    """The process's CPU time: schedstat's run time in ns (stat's ticks are too coarse here)."""
    with open(f"/proc/{pid}/schedstat") as schedstat:
        return int(schedstat.read().split()[0]) / 1e9


def measure(soak, arguments, seconds):
    """The soak's CPU share of one CPU over the middle of a soak of `seconds` + 4 s."""
    process = subprocess.Popen([soak, "--interval", "1s", f"{seconds + 4}s", *arguments],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        time.sleep(2)  # past the start-up
        first_cpu, first_wall = cpu_seconds(process.pid), time.monotonic()
        time.sleep(seconds)
        last_cpu, last_wall = cpu_seconds(process.pid), time.monotonic()
        return (last_cpu - first_cpu) / (last_wall - first_wall)
    finally:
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
    options = parser.parse_args()
    seconds = 2 if options.smoke else options.seconds
    cpus = sorted(os.sched_getaffinity(0))
    shapes = [
        ("1 CPU, 1 worker", ["cores", "0"]),
        (f"{len(cpus)} CPUs, 1 worker each", ["count", "all"]),
    ]
    for workers in ([16] if options.smoke else [256, 1024]):
        shapes.append((f"1 CPU, {workers} workers", ["cores", *(["0"] * workers)]))
    results = []
    for name, arguments in shapes:
        share = measure(options.soak, arguments, seconds)
        results.append({"shape": name, "soak_cpu_share": share})
        print(f"{name:32} soak's own CPU: {share * 100:6.3f} % of one CPU")
    if options.json:
        with open(options.json, "w") as out:
            json.dump(results, out, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
