#!/bin/sh
# What the run scripts of the page benchmarks share: builds one target, then runs it under its
# own X server in a fresh home, with only the environment given here (env -i).
#
# Usage: bench/support/page_run.sh [--release] [--path PATH] BUILD TARGET BINARY SECONDS [NAME=VALUE...]
#   --release   configure a new build folder as a Release build
#   --path      the PATH the benchmark sees (default /usr/bin:/bin)
#   BUILD       the build folder; empty: build-bench beside the sources (configured when new)
#   TARGET      the CMake target; BINARY its path below BUILD
#   SECONDS     the time limit of the run
#   NAME=VALUE  more environment for the benchmark (VT_BENCH_REPS=5 ...)
# VT_BENCH_DIR, when set, is the folder for the files; by default one inside the fresh home.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
configure=""
path=/usr/bin:/bin
while [ $# -gt 0 ]; do
  case $1 in
    --release) configure=-DCMAKE_BUILD_TYPE=Release; shift ;;
    --path) path=$2; shift 2 ;;
    *) break ;;
  esac
done
build=${1:-$root/build-bench}
target=$2
bin=$build/$3
seconds=$4
shift 4
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja $configure >/dev/null
fi

home=$(mktemp -d "${TMPDIR:-/tmp}/vt-bench-XXXXXX")
trap 'rm -rf "$home"' EXIT INT TERM
if ! cmake --build "$build" --target "$target" >"$home/build.log" 2>&1; then
  cat "$home/build.log"
  exit 1
fi
mkdir -p "$home/config" "$home/data" "$home/cache" "$home/tmp"
dir=${VT_BENCH_DIR:-$home/files}

echo "files in $dir ($(df -T "$(dirname "$dir")" | awk 'NR==2 {print $2}')), $(nproc) CPUs"
env -i PATH="$path" HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
  XDG_CACHE_HOME="$home/cache" TMPDIR="$home/tmp" LANG=C.UTF-8 NO_AT_BRIDGE=1 VT_BENCH_DIR="$dir" "$@" \
  timeout "$seconds" xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$bin"
