#!/usr/bin/env bash
# One edit fanned out to 20 joiners through the relay client and a small C++ relay, against the
# same 20 joiners on the LAN path in the same run.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${VT_BUILD_DIR:-build}
cmake --build "$build" --target vt_bench_live_relay >/dev/null
"$build/bench/live/vt_bench_live_relay" "${1:-300}"
