#!/bin/sh
# Builds the scan benchmark and runs it under its own X server, in a fresh home. Needs root: it
# makes two network namespaces, runs avahi-daemon in one and the stand-in scanner in the other.
# Usage: bench/devices/scanner_run.sh [build folder]   (default: build-bench beside the sources)
# VT_BENCH_REPS sets the runs of each transfer (default 5); VT_BENCH_SIZES the MiB (default 64).
set -eu
exec "$(dirname "$0")/../support/page_run.sh" --path /usr/sbin:/usr/bin:/sbin:/bin \
  "${1:-}" scanner_bench bench/devices/scanner_bench 900 \
  VT_BENCH_REPS="${VT_BENCH_REPS:-5}" VT_BENCH_SIZES="${VT_BENCH_SIZES:-64}"
