#!/bin/sh
# Builds the fast-bytes benchmark and runs it under its own X server, in a fresh home.
# Usage: bench/fast_bytes/run.sh [build folder]   (default: build-bench beside the sources)
# VT_BENCH_REPS sets the runs per transfer (default 3), VT_BENCH_SIZES the sizes in MiB
# (default 1,16,64,256), VT_BENCH_SCHEME_MAX the largest size also sent over the invoke scheme
# alone (default 64), VT_BENCH_DIR the folder for the files.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target fast_bytes_bench
bin=$build/bench/fast_bytes/fast_bytes_bench

home=$(mktemp -d "${TMPDIR:-/tmp}/vt-bench-XXXXXX")
trap 'rm -rf "$home"' EXIT INT TERM
mkdir -p "$home/config" "$home/data" "$home/cache" "$home/tmp"
dir=${VT_BENCH_DIR:-$home/files}

echo "files in $dir ($(df -T "$(dirname "$dir")" | awk 'NR==2 {print $2}')), $(nproc) CPUs"
env -i PATH=/usr/bin:/bin HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
  XDG_CACHE_HOME="$home/cache" TMPDIR="$home/tmp" LANG=C.UTF-8 NO_AT_BRIDGE=1 \
  VT_BENCH_DIR="$dir" VT_BENCH_REPS="${VT_BENCH_REPS:-3}" VT_BENCH_SIZES="${VT_BENCH_SIZES:-1,16,64,256}" \
  VT_BENCH_SCHEME_MAX="${VT_BENCH_SCHEME_MAX:-64}" \
  timeout 1800 xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$bin"
