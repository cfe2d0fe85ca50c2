#!/usr/bin/env bash
# Runs the page bridge benchmark under a fresh Xvfb and prints its report.
# Usage: bench/channel/run.sh [build folder]   (default: build)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$here/build}"
ninja -C "$build" channel_bench >/dev/null
[ "$(id -u)" -eq 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1
runtime="$(mktemp -d)"
trap 'rm -rf "$runtime"' EXIT
XDG_RUNTIME_DIR="$runtime" xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
  "$build/bench/channel/channel_bench" 2> "$runtime/stderr.log" || { cat "$runtime/stderr.log" >&2; exit 1; }
