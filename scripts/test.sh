#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test suite: the native
# tests, the page-logic tests and the end-to-end tests of the real program under Xvfb.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh"
[ "$(id -u)" -eq 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1
cd "${TESSARIN_BUILD_DIR:-$here/build}"
ctest --output-on-failure -j "${TESSARIN_TEST_JOBS:-4}" "$@"
