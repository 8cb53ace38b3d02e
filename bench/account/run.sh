#!/bin/sh
# Builds the website-proxy benchmark and runs it under its own X server, in a fresh home.
# Usage: bench/account/run.sh [build folder]   (default: build-bench beside the sources)
# VT_BENCH_REPS sets the runs of each transfer (default 5); VT_BENCH_SIZES the MiB (default 64).
set -eu
exec "$(dirname "$0")/../support/page_run.sh" "${1:-}" cloud_bench bench/account/cloud_bench 900 \
  VT_BENCH_REPS="${VT_BENCH_REPS:-5}" VT_BENCH_SIZES="${VT_BENCH_SIZES:-64}"
