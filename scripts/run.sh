#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds Tessarin and runs it. Without a display the program
# runs under a virtual X server so that it still starts.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh"
bin="${TESSARIN_BUILD_DIR:-$here/build}/tessarin"

# Chromium refuses its sandbox as root.
[ "$(id -u)" -eq 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1

# The default build's pages signal through the local service on this fixed address; it runs for
# as long as the program does. It is the default build's update site too: TESSARIN_UPDATE_JSON
# names the update.json it serves.
signal_port=8787
signal_out="$(mktemp)"
node "$here/tools/signaling/server.mjs" --port "$signal_port" >"$signal_out" 2>&1 &
signal_pid=$!
trap 'kill "$signal_pid" 2>/dev/null || true; rm -f "$signal_out"' EXIT
for _ in $(seq 100); do
  grep -q '^listening ' "$signal_out" && break
  kill -0 "$signal_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^listening ' "$signal_out"; then
  echo "Local signaling service did not start on 127.0.0.1:$signal_port:" >&2
  cat "$signal_out" >&2
fi

status=0
if [ -z "${DISPLAY:-}" ]; then
  echo "No display: running under a virtual X server (xvfb-run)." >&2
  xvfb-run -a -s "-screen 0 1920x1080x24" "$bin" || status=$?
else
  "$bin" || status=$?
fi
exit "$status"
