#!/usr/bin/env bash
# Builds and runs the live page benchmark under a private Xvfb with a home of its own.
# Usage: bench/live/page_run.sh [pings]      (build folder: $VT_BUILD_DIR, default build/)
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${VT_BUILD_DIR:-$here/build}
cmake --build "$build" --target vt_bench_live_page >/dev/null
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
HOME=$scratch XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data XDG_CACHE_HOME=$scratch/cache \
  TMPDIR=$scratch NO_AT_BRIDGE=1 GDK_BACKEND=x11 \
  xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "$build/bench/live/vt_bench_live_page" "${1:-2000}"
