#!/bin/sh
# Builds the writeFile benchmark and runs it under its own X server, in a fresh home.
# Usage: bench/fast_bytes/run_write.sh [build folder]   (default: build-bench beside the sources)
# VT_BENCH_REPS sets the rounds (default 9), VT_BENCH_SIZES the sizes in MiB (default 64),
# VT_BENCH_DIR the folder for the files (default: inside the fresh home).
set -eu
exec "$(dirname "$0")/../support/page_run.sh" --release "${1:-}" write_bench bench/fast_bytes/write_bench 900 \
  VT_BENCH_REPS="${VT_BENCH_REPS:-9}" VT_BENCH_SIZES="${VT_BENCH_SIZES:-64}"
