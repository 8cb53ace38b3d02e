#!/usr/bin/env bash
# Installs what is missing, builds, and runs the shell on examples/site/.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh
export VELTRANE_DESKTOP_ROOT="$PWD/examples/site/app"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: running under Xvfb (a screenshot goes to build/run-screenshot.png)."
  exec xvfb-run -a -s "-screen 0 1920x1080x24" bash -c \
    'build/veltrane-brevan & pid=$!; sleep 5; import -window root build/run-screenshot.png; wait $pid'
fi
exec build/veltrane-brevan "$@"
