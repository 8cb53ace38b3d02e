#!/usr/bin/env bash
# Builds and runs the invoke round-trip benchmark under a private Xvfb: once with the invoke
# transport the program's windows use, once with the plain scheme fetch.
# Usage: bench/run.sh [calls]      (build folder: $VT_BUILD_DIR, default build/)
set -euo pipefail
here=$(dirname "$0")
calls=${1:-2000}
for transport in "" --no-extension; do
  "$here/support/window_run.sh" vt_bench_invoke bench/vt_bench_invoke "$calls" $transport
  echo
done
