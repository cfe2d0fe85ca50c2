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

if [ -z "${DISPLAY:-}" ]; then
  echo "No display: running under a virtual X server (xvfb-run)." >&2
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$bin"
fi
exec "$bin"
