#!/usr/bin/env python3
"""Runs GoogleTest binaries in batches of tests, many batches at once.

A sanitizer build's test program spends seconds starting (its runtime registers every global of a
large binary), so one process per test, as ctest runs them, spends most of the stage starting
processes. Here each process runs a batch of tests; the batches come from one queue, so a slow
test holds one worker while the others go on.

A test that fails in its batch is run again alone: it fails the stage only if it fails there too
(a test that passes alone but not after others is reported, since that points at a test leaking
state into the next one). A sanitizer's report fails the stage wherever it shows.

  gtest_batches.py [--jobs N] [--batch N] [--timeout S] [--filter F] [--serial F]
                   [--report FILE] BINARY...

--filter   a gtest filter applied to every binary's list
--serial   a gtest filter of tests that must not run beside each other (they run one at a time,
           after the others)
--report   where to write "seconds<TAB>test" lines for every test, slowest first
"""
import argparse
import json
import os
import queue
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time


SANITIZER_REPORT = re.compile(r"^(==\d+==ERROR: (Address|Leak)Sanitizer|WARNING: ThreadSanitizer|"
                              r"ThreadSanitizer: |\S+:\d+:\d+: runtime error: )", re.M)


def list_tests(binary, gfilter):
    out = subprocess.run([binary, "--gtest_list_tests", "--gtest_filter=" + gfilter],
                         check=True, capture_output=True, text=True, timeout=300,
                         cwd=os.path.dirname(os.path.abspath(binary))).stdout
    tests, suite = [], ""
    for line in out.splitlines():
        if not line.strip() or line.startswith("Running main()"):
            continue
        if not line.startswith(" "):
            suite = line.split("#")[0].strip()
        else:
            name = line.split("#")[0].strip()
            tests.append(suite + name)
    return tests


def kill_session(sid):
    """Ends every process left in the session a batch ran in."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # After the name: state, ppid, pgrp, session.
        if int(fields[3]) == sid:
            try:
                os.kill(int(entry), signal.SIGKILL)
            except OSError:
                pass



def own_section(output, test):
    """What a batch printed for one test, from its start to its verdict (its failures are there);
    the batch's last lines when the test never got that far."""
    lines = output.splitlines()
    start = next((i for i, l in enumerate(lines) if l == "[ RUN      ] " + test), None)
    if start is None:
        return "\n".join(lines[-40:])
    end = next((i for i in range(start + 1, len(lines))
                if lines[i].startswith(("[       OK ] " + test + " (", "[  FAILED  ] " + test + " ("))), len(lines) - 1)
    return "\n".join(lines[start:end + 1][-200:])


class Runner:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.times = {}        # test -> seconds
        self.failed = {}       # test -> output of the failing run
        self.not_run = []      # (binary, tests) of batches that ended without a report
        self.tmp = tempfile.mkdtemp(prefix="vt-gtest-")

    def run_batch(self, binary, tests, timeout):
        fd, report = tempfile.mkstemp(suffix=".json", dir=self.tmp)
        os.close(fd)
        os.unlink(report)
        cmd = [binary, "--gtest_filter=" + ":".join(tests), "--gtest_output=json:" + report]
        start = time.monotonic()
        # As ctest runs them: from the program's own folder, in a session of its own, so that what
        # it started can be found and ended with it. Its output goes to a file, not a pipe: a
        # helper left behind by a crashed test would hold a pipe open and the batch would never end.
        with tempfile.TemporaryFile(dir=self.tmp) as log:
            proc = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT,
                                    stdin=subprocess.DEVNULL, start_new_session=True,
                                    cwd=os.path.dirname(os.path.abspath(binary)))
            timed_out = False
            try:
                code = proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                timed_out = True
                kill_session(proc.pid)
                code = proc.wait()
            kill_session(proc.pid)
            log.seek(0)
            output = log.read().decode(errors="replace")
        if timed_out:
            output += f"\n*** batch timed out after {timeout} s\n"
            code = -1
        elapsed = time.monotonic() - start
        results = {}
        try:
            with open(report) as f:
                data = json.load(f)
            for suite in data.get("testsuites", []):
                for t in suite.get("testsuite", []):
                    name = suite["name"] + "." + t["name"]
                    secs = float(str(t.get("time", "0s")).rstrip("s") or 0)
                    ok = not t.get("failures") and t.get("result") in ("COMPLETED", "SKIPPED", "SUPPRESSED")
                    results[name] = (ok, secs)
            os.unlink(report)
        except (OSError, ValueError):
            pass
        return results, output, code, elapsed

    def run_alone(self, binary, test):
        results, output, code, elapsed = self.run_batch(binary, [test], self.args.timeout)
        ok = code == 0 and results.get(test, (False, 0))[0]
        return ok, output, results.get(test, (ok, elapsed))[1]

    def settle(self, binary, tests, results, output, code):
        """Records a batch's outcome; reruns alone what failed or never reported."""
        if SANITIZER_REPORT.search(output):
            with self.lock:
                self.failed["sanitizer report in a batch of " + ", ".join(tests)] = output
        suspect = [t for t in tests if not results.get(t, (False, 0))[0]]
        if code != 0 and not suspect:
            # The process failed after its tests passed (a sanitizer report at exit, say).
            suspect = list(tests)
        with self.lock:
            for t in tests:
                if t in results and t not in suspect:
                    self.times[t] = results[t][1]
        for t in suspect:
            ok, out, secs = self.run_alone(binary, t)
            with self.lock:
                self.times[t] = secs
                if not ok:
                    self.failed[t] = out
                elif len(tests) > 1:
                    print(f"note: {t} failed after other tests in one process, passed alone",
                          flush=True)
                    print(own_section(output, t), flush=True)

    def work(self, q):
        while True:
            try:
                binary, tests = q.get_nowait()
            except queue.Empty:
                return
            # One test's limit for the whole batch: a batch that hangs costs that much, and its
            # tests are then run alone, each with the same limit.
            results, output, code, _ = self.run_batch(binary, tests, self.args.timeout)
            self.settle(binary, tests, results, output, code)

    def main(self, binaries):
        q = queue.Queue()
        serial = []
        total = 0
        for b in binaries:
            tests = list_tests(b, self.args.filter)
            if self.args.serial:
                lone = set(list_tests(b, self.args.serial))
                serial += [(b, t) for t in tests if t in lone]
                tests = [t for t in tests if t not in lone]
            total += len(tests)
            # Batches take every n-th test, so a suite of slow tests is spread over many workers
            # rather than queued behind itself in one.
            n = max(1, -(-len(tests) // self.args.batch))
            for i in range(n):
                q.put((b, tests[i::n]))
        workers = [threading.Thread(target=self.work, args=(q,)) for _ in range(self.args.jobs)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        for b, t in serial:
            results, output, code, _ = self.run_batch(b, [t], self.args.timeout)
            self.settle(b, [t], results, output, code)
        total += len(serial)

        for t, out in sorted(self.failed.items()):
            print(f"\n===== FAILED: {t}\n{out}", flush=True)
        ranked = sorted(self.times.items(), key=lambda kv: -kv[1])
        if self.args.report:
            with open(self.args.report, "w") as f:
                for t, s in ranked:
                    f.write(f"{s:.3f}\t{t}\n")
        print("Ten slowest:")
        for t, s in ranked[:10]:
            print(f"  {s:8.2f} s  {t}")
        failed = len(self.failed)
        print(f"\n{total - failed} passed, {failed} failed")
        return 1 if failed else 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    p.add_argument("--batch", type=int, default=20)
    p.add_argument("--timeout", type=int, default=600, help="seconds for one test")
    p.add_argument("--filter", default="*")
    p.add_argument("--serial", default="")
    p.add_argument("--report", default="")
    p.add_argument("binaries", nargs="+")
    args = p.parse_args()
    args.binaries = [os.path.abspath(b) for b in args.binaries]
    sys.exit(Runner(args).main(args.binaries))


if __name__ == "__main__":
    main()
