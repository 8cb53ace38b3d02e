#!/usr/bin/env bash
# Builds the shell and the bare window, then runs the start benchmark under a private Xvfb and
# a private session bus.
# Usage: bench/start/run.sh [runs]      (build folder: $VT_BUILD_DIR, default build/; 7 runs)
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${VT_BUILD_DIR:-$here/build}
runs=${1:-7}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target veltrane-brevan vt_bench_bare_window vt_fast_bytes >/dev/null
bus=()
if command -v dbus-run-session >/dev/null; then bus=(dbus-run-session --); fi
xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "${bus[@]}" \
  python3 "$here/bench/start/start_bench.py" "$build" "$here/examples/site/app" "$runs"
