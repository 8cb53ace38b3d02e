#!/usr/bin/env python3
"""The end of the shell with a file dialog open, against the same shell's end with none.

Runs, alternating in one run, the shell on the dialog fixture (its page opens a file dialog that
nobody answers) and the shell on the same page without the dialog (end_floor/), each with a
fresh home. Once the
page has loaded (and the dialog shows), SIGTERM goes to the shell and the time to its exit is
taken. Prints the medians and ranges, their ratio (the dialog's own cost of the end), the
dialog's median against its goal of 2 s, and a last line RESULT {...}.

The tests hold the same end to 2 s only on a quiet machine (a limit that grows with the load);
this is where the figure itself is measured.

Usage: end_bench.py <build folder> <dialog site folder> <plain site folder> [runs]
       (needs DISPLAY; end_run.sh gives one)
"""
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from start_bench import fresh_env, find_start_log  # noqa: E402

TIME_LIMIT = 60.0
END_LIMIT = 30.0
DIALOG_TITLE = "Pick before the end"
GOAL_DIALOG_S = 2.0


def window_shows(title):
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    return f'"{title}"' in out


def end_once(build, site, home, dialog):
    """Seconds from SIGTERM to the shell's exit, once its page loaded (and its dialog shows)."""
    env = fresh_env(home, site)
    # Without a session bus, as the end-to-end test runs it: the toolkit's own chooser.
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    proc = subprocess.Popen([os.path.join(build, "veltrane-brevan")], env=env, start_new_session=True,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        t0 = time.monotonic()
        log = None
        while True:
            if time.monotonic() - t0 > TIME_LIMIT:
                raise RuntimeError("the page did not load in time")
            if proc.poll() is not None:
                raise RuntimeError("the shell ended before its page loaded")
            log = log or find_start_log(home)
            if log:
                with open(log, errors="replace") as f:
                    loaded = "] main page finished loading" in f.read()
                if loaded and (not dialog or window_shows(DIALOG_TITLE)):
                    break
            time.sleep(0.01)
        # Both settle alike before the end.
        time.sleep(0.5)
        asked = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        code = proc.wait(timeout=END_LIMIT)
        took = time.monotonic() - asked
        if code != 0:
            raise RuntimeError(f"the shell ended with {code}")
        return took
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        if proc.poll() is None:
            proc.wait()


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    build, dialog_site, plain_site = (os.path.abspath(a) for a in sys.argv[1:4])
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 7
    scratch = tempfile.mkdtemp(prefix="vt-end-bench-")
    with_dialog, plain = [], []
    try:
        end_once(build, plain_site, os.path.join(scratch, "warm"), False)
        for i in range(runs):
            order = [(True, dialog_site, with_dialog), (False, plain_site, plain)]
            if i % 2:
                order.reverse()
            for dialog, site, into in order:
                home = os.path.join(scratch, f"{'dialog' if dialog else 'plain'}-{i}")
                into.append(end_once(build, site, home, dialog))
                shutil.rmtree(home, ignore_errors=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    med_dialog, med_plain = statistics.median(with_dialog), statistics.median(plain)
    ratio = med_dialog / med_plain
    print(f"SIGTERM to exit, {runs} ends of each, alternating, fresh home each")
    print(f"  with a file dialog open  median {med_dialog * 1000:6.0f} ms   "
          f"range {min(with_dialog) * 1000:.0f}-{max(with_dialog) * 1000:.0f} ms   (goal: at most 2000 ms)")
    print(f"  no dialog                median {med_plain * 1000:6.0f} ms   "
          f"range {min(plain) * 1000:.0f}-{max(plain) * 1000:.0f} ms")
    print(f"  ratio dialog / none      {ratio:.2f}")
    result = {
        "runs": runs,
        "dialogMs": [round(s * 1000, 1) for s in with_dialog],
        "plainMs": [round(s * 1000, 1) for s in plain],
        "dialogMedianMs": round(med_dialog * 1000, 1),
        "plainMedianMs": round(med_plain * 1000, 1),
        "ratio": round(ratio, 3),
        "dialogWithinGoal": med_dialog <= GOAL_DIALOG_S,
    }
    print("RESULT " + json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
