#!/bin/sh
# Builds the file-transfer benchmark and runs it under its own X server, in a fresh home.
# Usage: bench/files/run.sh [build folder]   (default: build-bench beside the sources)
# VT_BENCH_REPS sets the runs per transfer (default 3); VT_BENCH_DIR the folder for the files.
set -eu
exec "$(dirname "$0")/../support/page_run.sh" "${1:-}" files_bench bench/files/files_bench 900 \
  VT_BENCH_REPS="${VT_BENCH_REPS:-3}"
