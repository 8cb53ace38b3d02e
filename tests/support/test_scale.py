"""The time scale of tests/support/test_scale.h for the Python test drivers: every limit allows
the largest of VT_TEST_TIME_SCALE, the cores' scale (8 cores or more count 1, fewer in proportion)
and the machine's load per core (bounded), read when asked."""
import math
import os

MOST_LOAD_SCALE = 6.0


def usable_cores():
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def load_scale_of(loadavg, cores):
    """`loadavg` is /proc/loadavg's text; the one-minute average lags, so what is runnable this
    instant (less the reader) counts too."""
    fields = loadavg.split()
    try:
        load = float(fields[0])
    except (IndexError, ValueError):
        return 1.0
    try:
        load = max(load, float(fields[3].split("/")[0]) - 1)
    except (IndexError, ValueError):
        pass
    return min(MOST_LOAD_SCALE, max(1.0, float(math.ceil(load / max(cores, 1)))))


def load_scale():
    try:
        with open("/proc/loadavg") as f:
            return load_scale_of(f.read(), usable_cores())
    except OSError:
        return 1.0


def time_scale():
    try:
        fixed = float(os.environ.get("VT_TEST_TIME_SCALE", "1") or 1)
    except ValueError:
        fixed = 1.0
    return max(1.0, fixed, float(math.ceil(8 / usable_cores())), load_scale())
