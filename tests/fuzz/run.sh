#!/usr/bin/env bash
# Fuzzes every parser target for a while: tests/fuzz/run.sh [seconds per target, default 60].
# Builds the targets with clang in build-fuzz/ (or $TESSARIN_FUZZ_BUILD_DIR). Each target starts
# from its seeds in tests/fuzz/corpus/<target>/ and keeps what it finds in the build folder;
# a crash or sanitizer report is saved there as artifacts/<target>-crash-* and fails the run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
seconds="${1:-60}"
build="${TESSARIN_FUZZ_BUILD_DIR:-$here/build-fuzz}"

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DTESSARIN_TESTS=OFF -DTESSARIN_FUZZ=ON >/dev/null
targets=()
for f in "$here"/tests/fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
ninja -C "$build" "${targets[@]}"

mkdir -p "$build/fuzz/artifacts"
failed=()
for t in "${targets[@]}"; do
  work="$build/fuzz/corpus/$t"
  mkdir -p "$work"
  echo "== $t: ${seconds}s"
  if ! "$build/tests/fuzz/$t" "$work" "$here/tests/fuzz/corpus/$t" -max_total_time="$seconds" \
      -artifact_prefix="$build/fuzz/artifacts/$t-" -print_final_stats=1 >"$build/fuzz/$t.log" 2>&1; then
    failed+=("$t")
    tail -n 40 "$build/fuzz/$t.log"
  fi
  grep -E '^stat::number_of_executed_units|^Done ' "$build/fuzz/$t.log" || true
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]} (inputs in $build/fuzz/artifacts/)"
  exit 1
fi
echo "all ${#targets[@]} targets ran ${seconds}s each without a finding"
