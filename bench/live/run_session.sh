#!/usr/bin/env bash
# Commits through one session host with 20 clients, plain and paired, beside the raw libsodium
# cost of the same frames, and one tick with 100 000 holds beside one with none; prints the ratios.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${VT_BUILD_DIR:-build}
cmake --build "$build" --target live_session_bench >/dev/null
"$build/bench/live/live_session_bench" --benchmark_repetitions="${1:-5}" --benchmark_report_aggregates_only=true "${@:2}"
