#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: unit and end-to-end (each end-to-end
# test runs its own Xvfb, and the single-instance ones their own session bus), the bridge
# script's tests, the unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer,
# the live core's, live sessions' and render connections' tests under ThreadSanitizer, and the
# fuzz targets over their corpora.
#
# Parallelism follows the machine's cores, and so do the time limits: with fewer than 8 cores
# every test's limit (and every wait inside a test) is raised in proportion. The waits inside the
# tests also follow the machine's load as they run (tests/support/test_scale.h); ctest's limits
# are fixed when the tree is configured, so they allow for the load this command's own sanitizer
# builds put beside the tests (a load average of 18-30 on 8 cores).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
# A failing stage does not stop the later ones: every stage's failures show in one run.
failed=()
# The includes between the folders of src/ run downward (LAYOUT.md): a cheap check before the build.
echo "== layers =="
{ python3 scripts/check_layers_test.py -q && python3 scripts/check_layers.py; } || failed+=("layers")
jobs=$(nproc)
scale=$(( (8 + jobs - 1) / jobs ))
export VT_TEST_TIME_SCALE=$scale
logs=$(mktemp -d "${TMPDIR:-/tmp}/vt-test-logs-XXXXXX")
# Each stage's time, so a slow one shows in the log.
stage() { echo "== $1 (at ${SECONDS} s) =="; }
trap 'echo "== done in ${SECONDS} s =="; rm -rf "$logs"' EXIT

# The ten slowest tests of a ctest log.
slowest() {
  echo "Ten slowest:"
  # awk reads to the end: a `head` here would end `sort` with SIGPIPE, which pipefail turns fatal.
  # A name as wide as ctest's column has no dots after it.
  sed -nE 's/^.*Test +#[0-9]+: ([^ ]+) .* ([0-9.]+) sec$/\2 \1/p' "$1" | sort -rn |
    awk 'NR <= 10 { printf "  %8.2f s  %s\n", $1, $2 }'
}
# ctest in a build folder, its log kept for the slowest tests.
run_ctest() {
  local dir=$1 name=$2
  shift 2
  local status=0
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout $((1500 * scale)) "$@") 2>&1 |
    tee "$logs/$name.log" || status=$?
  slowest "$logs/$name.log"
  # As in the unit stages, a test that failed beside the others runs again alone: the ones that
  # measure time or memory feel a loaded machine. Its first failure stays in the log above.
  if [ "$status" -ne 0 ] && grep -q 'tests failed out of' "$logs/$name.log"; then
    echo "Run again alone:"
    status=0
    (cd "$dir" && ctest --rerun-failed --output-on-failure -j 1 --timeout $((1500 * scale))) 2>&1 |
      tee "$logs/$name-again.log" || status=$?
  fi
  return "$status"
}
# The sanitizer trees, unoptimised: -O1 would make their tests quicker, but nearly doubles what
# the instrumented build costs, which is most of these stages.
sanitizer_tree() {
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVT_WERROR=ON "${@:2}" >/dev/null
}

stage "build"
VT_TIMEOUT_SCALE=$((scale * 2)) ./scripts/build.sh
# The MCP test peers, pinned by their lock file.
[ -d tests/ai/peers/node_modules ] || (cd tests/ai/peers && npm ci --no-audit --no-fund)
# The packages the fixture pages and the script joiner load, pinned the same way; installed again
# when the lock file is newer than what is there.
[ tests/node_modules/.package-lock.json -nt tests/package-lock.json ] || (cd tests && npm ci --no-audit --no-fund)
# The BACnet device the device-socket tests talk to, pinned the same way.
[ -d tests/devices/peers/node_modules ] || (cd tests/devices/peers && npm ci --no-audit --no-fund)

# The sanitizer and fuzz trees build while the main tree's tests run, at a lower priority: the
# end-to-end tests spend much of their time waiting on their pages, and the builds take that time.
# The AddressSanitizer tree comes first; its stage starts once it is built, while the other two
# trees go on building.
asan_build() {
  sanitizer_tree build-asan -DVT_SANITIZE=ON
  nice -n 10 cmake --build build-asan -j "$jobs" --target unit_tests live_core_tests render_tests
}
other_builds() {
  sanitizer_tree build-tsan -DVT_TSAN=ON
  nice -n 10 cmake --build build-tsan -j "$jobs" --target live_core_tests live_sessions_tests render_tests
  if [ -f tests/fuzz/CMakeLists.txt ]; then
    CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DVT_FUZZ=ON >/dev/null
    nice -n 10 cmake --build build-fuzz -j "$jobs"
  fi
}
(
  status=0
  asan_build >"$logs/asan-build.log" 2>&1 || status=$?
  echo "$status" >"$logs/asan-build.status"
  other_builds >"$logs/other-builds.log" 2>&1
) &
prebuild_pid=$!
# What runs in the background ends with the command, however it ends.
background=("$prebuild_pid")
end_background() {
  local pid
  for pid in "${background[@]}"; do
    pkill -TERM -P "$pid" 2>/dev/null || true
    kill "$pid" 2>/dev/null || true
  done
}
trap 'end_background; echo "== done in ${SECONDS} s =="; rm -rf "$logs"' EXIT

# The unit test programs run in batches of tests (scripts/gtest_batches.py): each of them takes
# most of a second to start (it loads GTK and WebKit), which one process per test would pay over
# a thousand times. Everything else (scripts, heavy and end-to-end tests) runs through ctest.
stage "tests"
python3 scripts/gtest_batches.py --jobs "$jobs" --timeout $((600 * scale)) --serial 'ControlPorts.*' \
  build/tests/unit_tests build/tests/live_core_tests build/tests/render_tests || failed+=("unit tests")
run_ctest build tests -LE gtest_unit || failed+=("tests")

stage "sanitizer build"
while [ ! -f "$logs/asan-build.status" ] && kill -0 "$prebuild_pid" 2>/dev/null; do sleep 1; done
if [ "$(cat "$logs/asan-build.status" 2>/dev/null)" != 0 ]; then
  cat "$logs/asan-build.log"
  exit 1
fi

# The sanitizer stages run each test program in batches of tests (scripts/gtest_batches.py): an
# instrumented program takes seconds to start, which one process per test would pay a thousand
# times over. The three stages run side by side, each into a log of its own shown when all are
# done: alone each keeps half the cores or fewer busy, as much of their time goes to tests that
# wait out a limit (a stall, an idle connection), which the others' work fills.
stage "sanitizers, thread sanitizer and fuzz corpora, side by side"
(
  ASAN_OPTIONS=detect_leaks=0 python3 scripts/gtest_batches.py --jobs "$jobs" --timeout $((600 * scale)) \
    --serial 'ControlPorts.*' build-asan/tests/unit_tests build-asan/tests/live_core_tests build-asan/tests/render_tests
) >"$logs/asan.out" 2>&1 &
asan_pid=$!
background+=("$asan_pid")

if ! wait "$prebuild_pid"; then
  cat "$logs/other-builds.log"
  exit 1
fi
stage "thread sanitizer and fuzz builds done"
(
  TSAN_OPTIONS=halt_on_error=1 python3 scripts/gtest_batches.py --jobs "$jobs" --timeout $((600 * scale)) \
    build-tsan/tests/live_core_tests build-tsan/tests/live_sessions_tests build-tsan/tests/render_tests
) >"$logs/tsan.out" 2>&1 &
tsan_pid=$!
background+=("$tsan_pid")

fuzz_status=0
if [ -f tests/fuzz/CMakeLists.txt ]; then
  run_ctest build-fuzz fuzz >"$logs/fuzz.out" 2>&1 || fuzz_status=$?
fi
asan_status=0
wait "$asan_pid" || asan_status=$?
tsan_status=0
wait "$tsan_pid" || tsan_status=$?
echo "== sanitizers (AddressSanitizer and UndefinedBehaviorSanitizer) =="
cat "$logs/asan.out"
[ "$asan_status" -eq 0 ] || failed+=("sanitizers")
echo "== thread sanitizer (live core, live sessions, render connections) =="
cat "$logs/tsan.out"
[ "$tsan_status" -eq 0 ] || failed+=("thread sanitizer")
if [ -f tests/fuzz/CMakeLists.txt ]; then
  echo "== fuzz corpora =="
  cat "$logs/fuzz.out"
  [ "$fuzz_status" -eq 0 ] || failed+=("fuzz corpora")
fi
stage "sanitizers, thread sanitizer and fuzz corpora done"

if [ ${#failed[@]} -gt 0 ]; then
  echo "== failed stages: ${failed[*]} =="
  exit 1
fi
