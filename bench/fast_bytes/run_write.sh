#!/bin/sh
# Builds the writeFile benchmark and runs it under its own X server, in a fresh home.
# Usage: bench/fast_bytes/run_write.sh [build folder]   (default: build-bench beside the sources)
# VT_BENCH_REPS sets the rounds (default 9), VT_BENCH_SIZES the sizes in MiB (default 64),
# VT_BENCH_DIR the folder for the files (default: inside the fresh home).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target write_bench
bin=$build/bench/fast_bytes/write_bench

home=$(mktemp -d "${TMPDIR:-/tmp}/vt-bench-XXXXXX")
trap 'rm -rf "$home"' EXIT INT TERM
mkdir -p "$home/config" "$home/data" "$home/cache" "$home/tmp"
dir=${VT_BENCH_DIR:-$home/files}

echo "files in $dir ($(df -T "$(dirname "$dir")" | awk 'NR==2 {print $2}')), $(nproc) CPUs"
env -i PATH=/usr/bin:/bin HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
  XDG_CACHE_HOME="$home/cache" TMPDIR="$home/tmp" LANG=C.UTF-8 NO_AT_BRIDGE=1 \
  VT_BENCH_DIR="$dir" VT_BENCH_REPS="${VT_BENCH_REPS:-9}" VT_BENCH_SIZES="${VT_BENCH_SIZES:-64}" \
  timeout 900 xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$bin"
