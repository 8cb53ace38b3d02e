#!/usr/bin/env bash
# What the run scripts of the title-page benchmarks share: builds one target, then runs it under
# a private Xvfb with a home of its own (HOME, XDG folders and TMPDIR in a scratch folder).
# Usage: bench/support/window_run.sh TARGET BINARY [ARGS...]
#   TARGET the CMake target; BINARY its path below the build folder ($VT_BUILD_DIR, default
#   build/ beside the sources, configured when new); ARGS go to the benchmark.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${VT_BUILD_DIR:-$here/build}
target=$1
bin=$build/$2
shift 2
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target "$target" >/dev/null
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
HOME=$scratch XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data XDG_CACHE_HOME=$scratch/cache \
  TMPDIR=$scratch NO_AT_BRIDGE=1 GDK_BACKEND=x11 \
  xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "$bin" "$@"
