#!/bin/sh
# Builds the device read benchmark and runs it under its own X server, in a fresh home.
# Usage: bench/devices/device_read_run.sh [build folder]   (default: build-bench beside the sources)
# VT_BENCH_REPS sets the rounds, each a block of 50 reads of each path (default 40).
set -eu
exec "$(dirname "$0")/../support/page_run.sh" "${1:-}" device_read_bench bench/devices/device_read_bench 300 \
  VT_BENCH_REPS="${VT_BENCH_REPS:-40}"
