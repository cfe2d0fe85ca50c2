#!/usr/bin/env bash
# Installs everything Tessarin needs to build, run and test on Debian 12.
# Idempotent: re-running only installs what is missing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git
  # webview shell
  qt6-base-dev qt6-declarative-dev qt6-webengine-dev qt6-webengine-dev-tools qt6-webchannel-dev
  libqt6webenginecore6-bin libgl-dev
  # X11 platform layers
  libx11-dev libxext-dev libxrandr-dev libxtst-dev libxfixes-dev libxdamage-dev
  xvfb xauth x11-xserver-utils x11-utils
  # an X client of its own for the clipboard end-to-end test
  xclip
  # codecs and compression
  libturbojpeg0-dev libavcodec-dev libavutil-dev libswscale-dev libva-dev libx264-dev
  libbrotli-dev brotli
  # bundles each page's script modules into the page
  esbuild
  # libraries
  nlohmann-json3-dev libfmt-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev ffmpeg
  # the VNC server the peer benchmark compares the host with (bench/peer)
  x11vnc
  chromium chromium-driver
  # fuzz targets of the parsers (tests/fuzz/run.sh): clang 14 and its libFuzzer runtime
  clang libclang-rt-14-dev
  # private session buses of the notification tests (dbus-daemon, dbus-send)
  dbus-daemon dbus-bin
  # the pages and tray speak Chinese
  fonts-noto-cjk
  # the emoji of the navigation, buttons and hints (colour glyphs instead of empty boxes)
  fonts-noto-color-emoji
)

# Node.js: the machine image ships a recent one with npm; Debian's only when absent.
command -v node >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# npm packages of the page and end-to-end tests, and of the local signaling service
for dir in "$here/tests" "$here/tools/signaling"; do
  if [ -f "$dir/package.json" ]; then
    (cd "$dir" && { [ -d node_modules ] && [ node_modules -nt package-lock.json ] || npm ci --no-audit --no-fund; })
  fi
done
