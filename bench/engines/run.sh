#!/bin/sh
# Builds and runs the engine runner benchmark. Usage: bench/engines/run.sh [build folder] [reps]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${VT_BUILD_DIR:-$root/build}}
cmake --build "$build" --target runner_bench >/dev/null
exec "$build/bench/engines/runner_bench" "${2:-40}"
