#!/usr/bin/env bash
# run.sh [BUILD_DIR] [SECONDS]: builds the reader fuzz targets with clang (libFuzzer,
# AddressSanitizer, UBSan) in BUILD_DIR and fuzzes each reader for SECONDS.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../../.." && pwd)
build=${1:-$root/build-fuzz}
seconds=${2:-20}
command -v clang++ >/dev/null || { echo "run.sh: clang++ is needed for libFuzzer" >&2; exit 1; }
args=(-DOV_FUZZ=ON -DOV_SANITIZE=ON -DOV_FUZZ_SECONDS="$seconds"
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
      -DCMAKE_CXX_FLAGS=-Wno-unknown-warning-option)
[ -n "${OV_DEPS_PREFIX:-}" ] && args+=(-DOV_DEPS_PREFIX="$OV_DEPS_PREFIX")
cmake -S "$root" -B "$build" "${args[@]}" >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }
targets=()
for r in docx odt rtf html webarchive text plist epub readable pdf pdf_rebuild worker_requests; do targets+=(fuzz_$r); done
cmake --build "$build" -j "${OV_JOBS:-4}" --target "${targets[@]}"
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} ctest --test-dir "$build" -L fuzz --output-on-failure
