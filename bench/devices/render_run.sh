#!/usr/bin/env bash
# Builds and runs the render-connection benchmark under a private Xvfb with a home of its own.
# Usage: bench/devices/render_run.sh [round trips]   (build folder: $VT_BUILD_DIR, default build/)
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${VT_BUILD_DIR:-$here/build}
cmake --build "$build" --target vt_bench_render >/dev/null
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
HOME=$scratch XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data XDG_CACHE_HOME=$scratch/cache \
  TMPDIR=$scratch NO_AT_BRIDGE=1 GDK_BACKEND=x11 VT_BENCH_REPS="${1:-200}" \
  xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "$build/bench/devices/vt_bench_render"
