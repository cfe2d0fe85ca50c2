#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test suite: the native
# tests, the page-logic tests and the end-to-end tests of the real program under Xvfb. Then the
# native tests again under each sanitizer of TESSARIN_SANITIZE_LAYERS (default "thread address";
# empty skips them), each built into its own folder (build-tsan, build-asan) with only the native
# test target.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TESSARIN_BUILD_DIR:-$here/build}"
jobs="${TESSARIN_TEST_JOBS:-4}"
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh"
[ "$(id -u)" -eq 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1
(cd "$build" && ctest --output-on-failure -j "$jobs" "$@")

# Every report fails its test: ThreadSanitizer is told to stop at the first one, AddressSanitizer
# always does and UBSan is built not to recover. Leaks are reported (no leak is expected).
for sanitizer in ${TESSARIN_SANITIZE_LAYERS-thread address}; do
  case "$sanitizer" in
    thread)
      dir="$build-tsan"
      env=("TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 suppressions=$here/tests/sanitize/tsan.supp")
      exclude='^$'
      ;;
    address)
      dir="$build-asan"
      env=("ASAN_OPTIONS=detect_leaks=1" "UBSAN_OPTIONS=print_stacktrace=1 halt_on_error=1")
      exclude='^$'
      ;;
    *) echo "unknown sanitizer layer \"$sanitizer\" (thread or address)" >&2; exit 2 ;;
  esac
  echo "== native tests under the $sanitizer sanitizer ($dir)"
  cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARIN_SANITIZE="$sanitizer" >/dev/null
  ninja -C "$dir" native_tests
  (cd "$dir" && env "${env[@]}" ctest --output-on-failure -j "$jobs" -L '^native$' -E "$exclude")
done
