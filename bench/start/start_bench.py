#!/usr/bin/env python3
"""Start time of the shell against a bare WebKitGTK window on the same page.

Runs, alternating in one run, the shell on a site folder (exec -> its start log's "main page
finished loading") and vt_bench_bare_window on the same folder (exec -> its "load-finished"
line). Every start gets a fresh home and fresh caches, the same for both. Prints the medians,
their ratio, the shell's start log stages from exec (medians), and a last line RESULT {...}.

Usage: start_bench.py <build folder> <site folder> [runs]   (needs DISPLAY; run.sh gives one)
"""
import json
import os
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

TIME_LIMIT = 60.0
LINE = re.compile(r"^\+\s*(\d+) ms \[[^\]]*\] (.*)$")


def fresh_env(home, site):
    for sub in ("config", "data", "cache", "tmp", "runtime"):
        os.makedirs(os.path.join(home, sub), mode=0o700, exist_ok=True)
    env = dict(os.environ)
    env.update({
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "XDG_RUNTIME_DIR": os.path.join(home, "runtime"),
        "TMPDIR": os.path.join(home, "tmp"),
        "NO_AT_BRIDGE": "1",
        "GDK_BACKEND": "x11",
        "VELTRANE_DESKTOP_ROOT": site,
    })
    return env


def stop(proc):
    # The child leads a process group of its own (its web processes are in it too).
    try:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(timeout=5)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()


def find_start_log(home):
    for root, _dirs, files in os.walk(home):
        if "startup.log" in files:
            return os.path.join(root, "startup.log")
    return None


def run_shell(build, site, home):
    """Seconds from exec to the log's "main page finished loading", and the log's stages."""
    env = fresh_env(home, site)
    t0 = time.monotonic()
    proc = subprocess.Popen([os.path.join(build, "veltrane-brevan")], env=env, start_new_session=True,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    log = None
    try:
        while time.monotonic() - t0 < TIME_LIMIT:
            if log is None:
                log = find_start_log(home)
            if log is not None:
                with open(log, errors="replace") as f:
                    text = f.read()
                if "] main page finished loading" in text:
                    t1 = time.monotonic()
                    stages = []
                    for line in text.splitlines():
                        m = LINE.match(line)
                        if m:
                            stages.append((int(m.group(1)), m.group(2)))
                    return t1 - t0, stages
            if proc.poll() is not None:
                raise RuntimeError("the shell ended before its page loaded")
            time.sleep(0.001)
        raise RuntimeError("the shell's page did not load in time")
    finally:
        stop(proc)


def run_bare(build, site, home):
    env = fresh_env(home, site)
    t0 = time.monotonic()
    proc = subprocess.Popen([os.path.join(build, "bench", "start", "vt_bench_bare_window"), site], env=env,
                            start_new_session=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        buf = b""
        stages = []
        while time.monotonic() - t0 < TIME_LIMIT:
            ready, _, _ = select.select([proc.stdout], [], [], 0.05)
            if ready:
                chunk = os.read(proc.stdout.fileno(), 4096)
                now = time.monotonic()
                if not chunk:
                    raise RuntimeError("the bare window ended before its page loaded")
                buf += chunk
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    stages.append(((now - t0) * 1000, line.decode(errors="replace")))
                    if line == b"load-finished":
                        return now - t0, stages
        raise RuntimeError("the bare window's page did not load in time")
    finally:
        stop(proc)


# The stages whose time from exec is worth showing; the log names them so.
STAGES = [
    ("setup: begin", "setup: begin"),
    ("event loop ready", "event loop ready"),
    ("main page started loading", "main page started loading"),
    ("main page finished loading", "main page finished loading"),
]


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    build, site = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    scratch = tempfile.mkdtemp(prefix="vt-start-bench-")
    shell_s, bare_s = [], []
    # exec -> each stage of the shell's log: the log's own milliseconds count from the start
    # log's clock, so its offset from exec is taken where the last line was seen.
    from_exec = {}
    all_lines = {}
    bare_lines = {}
    try:
        # One start of each first, unmeasured: both then find the libraries in the page cache.
        run_shell(build, site, os.path.join(scratch, "warm-shell"))
        run_bare(build, site, os.path.join(scratch, "warm-bare"))
        for i in range(runs):
            order = [("shell", run_shell), ("bare", run_bare)]
            if i % 2:
                order.reverse()
            for name, fn in order:
                home = os.path.join(scratch, f"{name}-{i}")
                if name == "shell":
                    seconds, stages = fn(build, site, home)
                    shell_s.append(seconds)
                    last_ms = next(ms for ms, text in reversed(stages) if text == "main page finished loading")
                    offset = seconds * 1000 - last_ms
                    from_exec.setdefault("start log clock begins", []).append(offset)
                    for ms, text in stages:
                        all_lines.setdefault(text, []).append(offset + ms)
                else:
                    seconds, stages = fn(build, site, home)
                    bare_s.append(seconds)
                    for ms, text in stages:
                        bare_lines.setdefault(text, []).append(ms)
                shutil.rmtree(home, ignore_errors=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    med_shell, med_bare = statistics.median(shell_s), statistics.median(bare_s)
    ratio = med_shell / med_bare
    print(f"start to the main page loaded, {runs} starts of each, alternating, fresh home each")
    print(f"  shell  exec -> \"main page finished loading\"  median {med_shell * 1000:7.0f} ms   "
          f"range {min(shell_s) * 1000:.0f}-{max(shell_s) * 1000:.0f} ms")
    print(f"  bare   exec -> load-finished                  median {med_bare * 1000:7.0f} ms   "
          f"range {min(bare_s) * 1000:.0f}-{max(bare_s) * 1000:.0f} ms")
    print(f"  ratio shell / bare  {ratio:.2f}   (goal: at most 1.1)")
    print("the shell's start log, from exec (median over the starts that logged the line)")
    medians = {}
    for text, values in sorted(all_lines.items(), key=lambda kv: statistics.median(kv[1])):
        medians[text] = statistics.median(values)
        print(f"  {medians[text]:7.0f} ms  {text}  ({len(values)} of {runs})")
    print("the bare window's stages, from exec (median)")
    bare_medians = {}
    for text, values in sorted(bare_lines.items(), key=lambda kv: statistics.median(kv[1])):
        bare_medians[text] = statistics.median(values)
        print(f"  {bare_medians[text]:7.0f} ms  {text}")
    result = {
        "runs": runs,
        "shellMs": [round(s * 1000, 1) for s in shell_s],
        "bareMs": [round(s * 1000, 1) for s in bare_s],
        "shellMedianMs": round(med_shell * 1000, 1),
        "bareMedianMs": round(med_bare * 1000, 1),
        "ratio": round(ratio, 3),
        "startLogClockFromExecMs": round(statistics.median(from_exec["start log clock begins"]), 1),
        "stagesFromExecMs": {k: round(v, 1) for k, v in medians.items()},
        "bareStagesFromExecMs": {k: round(v, 1) for k, v in bare_medians.items()},
    }
    print("RESULT " + json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
