#!/bin/sh
# Builds the scan benchmark and runs it under its own X server, in a fresh home. Needs root: it
# makes two network namespaces, runs avahi-daemon in one and the stand-in scanner in the other.
# Usage: bench/devices/scanner_run.sh [build folder]   (default: build-bench beside the sources)
# VT_BENCH_REPS sets the runs of each transfer (default 5); VT_BENCH_SIZES the MiB (default 64).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
fi

home=$(mktemp -d "${TMPDIR:-/tmp}/vt-bench-XXXXXX")
trap 'rm -rf "$home"' EXIT INT TERM
if ! cmake --build "$build" --target scanner_bench >"$home/build.log" 2>&1; then
  cat "$home/build.log"
  exit 1
fi
mkdir -p "$home/config" "$home/data" "$home/cache" "$home/tmp"
dir=${VT_BENCH_DIR:-$home/files}

echo "files in $dir ($(df -T "$(dirname "$dir")" | awk 'NR==2 {print $2}')), $(nproc) CPUs"
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
  XDG_CACHE_HOME="$home/cache" TMPDIR="$home/tmp" LANG=C.UTF-8 NO_AT_BRIDGE=1 \
  VT_BENCH_DIR="$dir" VT_BENCH_REPS="${VT_BENCH_REPS:-5}" VT_BENCH_SIZES="${VT_BENCH_SIZES:-64}" \
  timeout 900 xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$build/bench/devices/scanner_bench"
