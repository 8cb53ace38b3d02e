#!/usr/bin/python3
"""Runs the live server tests again and again, each run a process of its own, side by side in
batches, under MALLOC_CHECK_=3: a thread that outlives its test races the process's exit, which
shows only in some runs (a "double free or corruption" abort after every test passed).

Usage: repeated_runs.py LIVE_CORE_TESTS RUNS [GTEST_FILTER]
Prints "N passed, N failed"; exit status 1 when a run failed, with its output on stderr."""
import concurrent.futures
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from test_scale import time_scale  # noqa: E402

BINARY = sys.argv[1]
RUNS = int(sys.argv[2])
FILTER = sys.argv[3] if len(sys.argv) > 3 else "LiveServer*"


def one(i):
    env = dict(os.environ, MALLOC_CHECK_="3")
    try:
        p = subprocess.run([BINARY, "--gtest_filter=" + FILTER, "--gtest_brief=1"], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120 * time_scale())
    except subprocess.TimeoutExpired as e:
        return i, -1, (e.stdout or b"").decode("utf-8", "replace") + "\n(timed out)"
    return i, p.returncode, p.stdout.decode("utf-8", "replace")


failed = []
# Half the cores: the test's own PROCESSORS in ctest, so the other tests keep the rest.
with concurrent.futures.ThreadPoolExecutor(max_workers=max(2, (os.cpu_count() or 2) // 2)) as pool:
    for i, code, out in pool.map(one, range(RUNS)):
        if code != 0:
            failed.append((i, code, out))
for i, code, out in failed[:3]:
    sys.stderr.write("run %d ended with %d:\n%s\n" % (i, code, out[-4000:]))
print("%d passed, %d failed" % (RUNS - len(failed), len(failed)))
sys.exit(1 if failed else 0)
