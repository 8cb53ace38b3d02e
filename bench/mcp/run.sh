#!/bin/sh
# Builds the MCP benchmark and the shell, then runs, in one run: the shell on bench/mcp/site
# (its hub page starts the MCP server) under its own X server and session bus, the MCP SDK's
# server (sdk_server.mjs, with the SDK installed by `npm ci` in tests/ai/peers), and mcp_bench
# against both, then against the server alone and a bare Beast echo.
# Usage: bench/mcp/run.sh [build folder]   (default: build-bench beside the sources)
# VT_BENCH_ROUNDS (default 5) and VT_BENCH_CALLS (default 2000) set the rounds and calls.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build-bench}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target mcp_bench veltrane-brevan
peers=$root/tests/ai/peers
[ -d "$peers/node_modules/@modelcontextprotocol/sdk" ] || (cd "$peers" && npm ci --no-audit --no-fund)

home=$(mktemp -d "${TMPDIR:-/tmp}/vt-mcp-bench-XXXXXX")
mkdir -p "$home/config" "$home/data" "$home/cache" "$home/tmp"
cat > "$home/inner.sh" <<'INNER'
#!/bin/sh
# Inside the X server and the session bus: start both servers, wait for both, measure.
set -u
"$VT_SHELL" >"$HOME/shell-out.txt" 2>"$HOME/shell-err.txt" &
shell=$!
(cd "$VT_PEERS" && exec node "$VT_SDK_SERVER") >"$HOME/sdk-out.txt" 2>"$HOME/sdk-err.txt" &
sdk=$!
i=0
until [ -s "$VELTRANE_CONNECT_FILE" ] && grep -q '^PORT ' "$HOME/sdk-out.txt"; do
  i=$((i + 1))
  if [ $i -gt 600 ]; then echo "the servers did not start"; cat "$HOME/shell-err.txt" "$HOME/sdk-err.txt"; kill $shell $sdk; exit 1; fi
  sleep 0.1
done
port=$(sed -n 's/^PORT //p' "$HOME/sdk-out.txt")
"$VT_MCP_BENCH" --shell "$VELTRANE_CONNECT_FILE" --sdk "$port"
status=$?
kill $shell $sdk 2>/dev/null
wait $shell $sdk 2>/dev/null
exit $status
INNER
chmod +x "$home/inner.sh"
bus=""
command -v dbus-run-session >/dev/null && bus="dbus-run-session --"
status=0
env -i PATH=/usr/bin:/bin HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
  XDG_CACHE_HOME="$home/cache" TMPDIR="$home/tmp" LANG=C.UTF-8 NO_AT_BRIDGE=1 \
  VELTRANE_DESKTOP_ROOT="$here/site/app" VELTRANE_CONNECT_FILE="$home/connect.json" \
  VT_SHELL="$build/veltrane-brevan" VT_MCP_BENCH="$build/bench/mcp/mcp_bench" \
  VT_PEERS="$peers" VT_SDK_SERVER="$here/sdk_server.mjs" \
  VT_BENCH_ROUNDS="${VT_BENCH_ROUNDS:-5}" VT_BENCH_CALLS="${VT_BENCH_CALLS:-2000}" \
  timeout 900 xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" $bus "$home/inner.sh" || status=$?
rm -rf "$home"
exit $status
