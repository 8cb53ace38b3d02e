#!/bin/sh
# Builds the update-download benchmark and runs it in a fresh folder.
# Usage: bench/account/update_run.sh [build folder]   (default: build-bench beside the sources)
# VT_BENCH_MIB sets the package's size (default 256), VT_BENCH_REPS the runs of each (default 5).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target update_bench >/dev/null
dir=$(mktemp -d "${VT_BENCH_PARENT:-${TMPDIR:-/tmp}}/vt-update-bench-XXXXXX")
trap 'rm -rf "$dir"' EXIT INT TERM
echo "files in $dir ($(df -T "$dir" | awk 'NR==2 {print $2}')), $(nproc) CPUs"
VT_BENCH_DIR="$dir" "$build/bench/account/update_bench"
