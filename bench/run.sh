#!/usr/bin/env bash
# Builds and runs the invoke round-trip benchmark under a private Xvfb: once with the invoke
# transport the program's windows use, once with the plain scheme fetch.
# Usage: bench/run.sh [calls]      (build folder: $VT_BUILD_DIR, default build/)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${VT_BUILD_DIR:-$here/build}
calls=${1:-2000}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target vt_bench_invoke >/dev/null
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for transport in "" --no-extension; do
  # A home of its own, so that the run touches nothing of the person's.
  HOME=$scratch XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data XDG_CACHE_HOME=$scratch/cache \
    TMPDIR=$scratch NO_AT_BRIDGE=1 GDK_BACKEND=x11 \
    xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "$build/bench/vt_bench_invoke" "$calls" $transport
  echo
done
