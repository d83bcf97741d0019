#!/usr/bin/env python3
"""The launch against its floor: `Heatspindle cores -1 -1 ...` (one rejecting
entry per processor) and a C program that starts as many trivial dynamically
linked C programs one after another, waiting for each (bench/spawn_serial.c),
run in turn (A B A B ...), so that a slow spell of the machine meets both;
prints each one's median wall time and the median of the pairs' ratios.
Pin it (taskset -c CPUS python3 bench/launch_bench.py) on a loaded machine.

usage: launch_bench.py [--runs N] [--entries N] [BUILD_DIR]"""

import argparse
import os
import statistics
import subprocess
import time


def wall(argv):
    start = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return time.perf_counter() - start


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--entries", type=int, default=os.cpu_count())
    parser.add_argument("build", nargs="?", default=os.path.join(here, "..", "build", "native"))
    args = parser.parse_args()
    ours = [os.path.join(args.build, "Heatspindle"), "cores"] + ["-1"] * args.entries
    floor = [os.path.join(args.build, "bench", "spawn_serial"), str(args.entries),
             os.path.join(args.build, "bench", "trivial_exit")]
    wall(ours), wall(floor)  # warm the page cache for both
    pairs = [(wall(ours), wall(floor)) for _ in range(args.runs)]
    print(f"cores with {args.entries} rejecting entries: {1000 * statistics.median(a for a, _ in pairs):.2f} ms")
    print(f"{args.entries} trivial C programs one after another: {1000 * statistics.median(b for _, b in pairs):.2f} ms")
    print(f"ratio, median of {args.runs} pairs: {statistics.median(a / b for a, b in pairs):.3f}")


if __name__ == "__main__":
    main()
