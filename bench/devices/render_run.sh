#!/usr/bin/env bash
# Builds and runs the render-connection benchmark under a private Xvfb with a home of its own.
# Usage: bench/devices/render_run.sh [round trips]   (build folder: $VT_BUILD_DIR, default build/)
set -euo pipefail
VT_BENCH_REPS="${1:-200}" exec "$(dirname "$0")/../support/window_run.sh" vt_bench_render bench/devices/vt_bench_render
