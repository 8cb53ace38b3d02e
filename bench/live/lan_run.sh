#!/usr/bin/env bash
# The LAN server's ping->pong against a bare Beast echo server, one edit fanned out to 20 joiners
# against a bare Beast broadcast, then the load run (20 joiners at 100 edits a second each). Each
# mode makes VT_BENCH_REPS runs (5 when unset); its RESULT line carries their medians.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${VT_BUILD_DIR:-build}
cmake --build "$build" --target vt_bench_live_lan >/dev/null
"$build/bench/live/vt_bench_live_lan" ping "${1:-5000}"
"$build/bench/live/vt_bench_live_lan" fanout "${2:-300}"
"$build/bench/live/vt_bench_live_lan" load "${3:-60}"
