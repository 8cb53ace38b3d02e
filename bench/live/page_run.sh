#!/usr/bin/env bash
# Builds and runs the live page benchmark under a private Xvfb with a home of its own.
# Usage: bench/live/page_run.sh [pings]      (build folder: $VT_BUILD_DIR, default build/)
set -euo pipefail
exec "$(dirname "$0")/../support/window_run.sh" vt_bench_live_page bench/live/vt_bench_live_page "${1:-2000}"
