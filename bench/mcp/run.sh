#!/bin/sh
# Builds the MCP benchmark (which runs the program itself, on bench/mcp/site, whose hub page
# starts the MCP server) and runs it, in one run and under its own X server and session bus,
# beside the MCP SDK's server (sdk_server.mjs, with the SDK installed by `npm ci` in
# tests/ai/peers): the program against the SDK's server and against a bare round trip to its
# hub page over the same channel, then the server alone against a bare Beast echo.
# Usage: bench/mcp/run.sh [build folder]   (default: build-bench beside the sources)
# VT_BENCH_ROUNDS (default 5) and VT_BENCH_CALLS (default 2000) set the rounds and calls.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build-bench}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target mcp_bench
peers=$root/tests/ai/peers
[ -d "$peers/node_modules/@modelcontextprotocol/sdk" ] || (cd "$peers" && npm ci --no-audit --no-fund)

home=$(mktemp -d "${TMPDIR:-/tmp}/vt-mcp-bench-XXXXXX")
mkdir -p "$home/config" "$home/data" "$home/cache" "$home/tmp"
cat > "$home/inner.sh" <<'INNER'
#!/bin/sh
# Inside the X server and the session bus: the SDK's server first, then the benchmark, which
# runs the program and waits for its hub to write connect.json.
set -u
(cd "$VT_PEERS" && exec node "$VT_SDK_SERVER") >"$HOME/sdk-out.txt" 2>"$HOME/sdk-err.txt" &
sdk=$!
i=0
until grep -q '^PORT ' "$HOME/sdk-out.txt"; do
  i=$((i + 1))
  if [ $i -gt 600 ]; then echo "the SDK's server did not start"; cat "$HOME/sdk-err.txt"; kill $sdk; exit 1; fi
  sleep 0.1
done
port=$(sed -n 's/^PORT //p' "$HOME/sdk-out.txt")
"$VT_MCP_BENCH" --program --sdk "$port" 2>"$HOME/bench-err.txt"
status=$?
[ $status -eq 0 ] || tail -20 "$HOME/bench-err.txt"
kill $sdk 2>/dev/null
wait $sdk 2>/dev/null
exit $status
INNER
chmod +x "$home/inner.sh"
bus=""
command -v dbus-run-session >/dev/null && bus="dbus-run-session --"
status=0
env -i PATH=/usr/bin:/bin HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
  XDG_CACHE_HOME="$home/cache" TMPDIR="$home/tmp" LANG=C.UTF-8 NO_AT_BRIDGE=1 \
  VELTRANE_DESKTOP_ROOT="$here/site/app" VELTRANE_CONNECT_FILE="$home/connect.json" \
  VT_MCP_BENCH="$build/mcp_bench" \
  VT_PEERS="$peers" VT_SDK_SERVER="$here/sdk_server.mjs" \
  VT_BENCH_ROUNDS="${VT_BENCH_ROUNDS:-5}" VT_BENCH_CALLS="${VT_BENCH_CALLS:-2000}" \
  timeout 900 xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" $bus "$home/inner.sh" || status=$?
rm -rf "$home"
exit $status
