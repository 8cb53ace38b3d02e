#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: unit and end-to-end (each end-to-end
# test runs its own Xvfb, and the single-instance ones their own session bus), the bridge
# script's tests, the unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer,
# the live core's, live sessions' and render connections' tests under ThreadSanitizer, and the
# fuzz targets over their corpora.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=$(nproc)
# Each stage's time, so a slow one shows in the log.
stage() { echo "== $1 (at ${SECONDS} s) =="; }
trap 'echo "== done in ${SECONDS} s =="' EXIT

stage "build"

./scripts/build.sh
# The MCP test peers, pinned by their lock file.
[ -d tests/ai/peers/node_modules ] || (cd tests/ai/peers && npm ci --no-audit --no-fund)
# The packages the fixture pages and the script joiner load, pinned the same way; installed again
# when the lock file is newer than what is there.
[ tests/node_modules/.package-lock.json -nt tests/package-lock.json ] || (cd tests && npm ci --no-audit --no-fund)
# The BACnet device the device-socket tests talk to, pinned the same way.
[ -d tests/devices/peers/node_modules ] || (cd tests/devices/peers && npm ci --no-audit --no-fund)
stage "tests"
(cd build && ctest --output-on-failure -j "$jobs")

stage "sanitizers"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVT_WERROR=ON -DVT_SANITIZE=ON >/dev/null
cmake --build build-asan --target unit_tests live_core_tests render_tests
(cd build-asan && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j "$jobs" -L unit)

stage "thread sanitizer (live core, live sessions, render connections)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVT_WERROR=ON -DVT_TSAN=ON >/dev/null
cmake --build build-tsan --target live_core_tests live_sessions_tests render_tests
TSAN_OPTIONS=halt_on_error=1 ./build-tsan/tests/live_core_tests
TSAN_OPTIONS=halt_on_error=1 ./build-tsan/tests/live_sessions_tests
TSAN_OPTIONS=halt_on_error=1 ./build-tsan/tests/render_tests

if [ -f tests/fuzz/CMakeLists.txt ]; then
  stage "fuzz corpora"
  CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DVT_FUZZ=ON >/dev/null
  cmake --build build-fuzz
  (cd build-fuzz && ctest --output-on-failure -j "$jobs")
fi
