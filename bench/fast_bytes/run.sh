#!/bin/sh
# Builds the fast-bytes benchmark and runs it under its own X server, in a fresh home.
# Usage: bench/fast_bytes/run.sh [build folder]   (default: build-bench beside the sources)
# VT_BENCH_REPS sets the runs per transfer (default 3), VT_BENCH_SIZES the sizes in MiB
# (default 1,16,64,256), VT_BENCH_SCHEME_MAX the largest size also sent over the invoke scheme
# alone (default 64), VT_BENCH_DIR the folder for the files.
set -eu
exec "$(dirname "$0")/../support/page_run.sh" --release "${1:-}" fast_bytes_bench bench/fast_bytes/fast_bytes_bench 1800 \
  VT_BENCH_REPS="${VT_BENCH_REPS:-3}" VT_BENCH_SIZES="${VT_BENCH_SIZES:-1,16,64,256}" \
  VT_BENCH_SCHEME_MAX="${VT_BENCH_SCHEME_MAX:-64}"
