#!/usr/bin/env bash
# Seals and opens 64 B, 1 KiB and 256 KiB frames through the frame layer and through the raw
# ChaCha20-Poly1305 calls, interleaved, and prints the six ratios (frame layer / raw, by rate).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${VT_BUILD_DIR:-build}
cmake --build "$build" --target live_frames_bench >/dev/null
"$build/bench/live/live_frames_bench" --benchmark_repetitions="${1:-5}" --benchmark_report_aggregates_only=true "${@:2}"
