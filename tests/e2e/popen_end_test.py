#!/usr/bin/env python3
"""A launcher started as users start it from Python (subprocess.Popen, no
session or process group of its own) and ended alone, by Popen.terminate()
or Popen.kill(): its workers end with it, within a second.

Usage: popen_end_test.py HEATSPINDLE_EXECUTABLE
"""

import os
import signal
import subprocess
import sys
import time

from proc_reading import alive, children_started as children, pinned


def main():
    exe = sys.argv[1]
    count = min(2, len(os.sched_getaffinity(0)))
    failures = []
    for end, signal_number in (("terminate", signal.SIGTERM), ("kill", signal.SIGKILL)):
        launcher = subprocess.Popen([exe, "count", str(count)])
        workers = {}
        try:
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                workers = children(launcher.pid)
                if len(workers) == count and all(map(pinned, workers)):
                    break
                time.sleep(0.01)
            else:
                failures.append(f"{end}: {len(workers)} of {count} workers started and pinned")
                continue
            getattr(launcher, end)()
            ended_at = time.monotonic()
            launcher.wait()
            if launcher.returncode != -signal_number:
                failures.append(f"{end}: the launcher ended with {launcher.returncode}")
            while any(alive(pid, started) for pid, started in workers.items()):
                if time.monotonic() > ended_at + 1:
                    left = [pid for pid, started in workers.items() if alive(pid, started)]
                    failures.append(f"{end}: workers {left} outlived their launcher by 1 s")
                    break
                time.sleep(0.005)
        finally:
            if launcher.poll() is None:
                launcher.kill()
                launcher.wait()
            for pid, started in workers.items():
                if alive(pid, started):
                    os.kill(pid, signal.SIGKILL)
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
