#!/usr/bin/env bash
# Builds the shell, then runs the end benchmark under a private Xvfb.
# Usage: bench/start/end_run.sh [runs]      (build folder: $VT_BUILD_DIR, default build/; 7 runs)
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${VT_BUILD_DIR:-$here/build}
runs=${1:-7}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target veltrane-brevan >/dev/null
xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" \
  python3 "$here/bench/start/end_bench.py" "$build" "$here/tests/e2e/fixtures/dialog_at_exit/app" \
  "$here/bench/start/end_floor/app" "$runs"
