#!/usr/bin/env bash
# Configures (once) and builds the given targets of ./build-asan: the whole tree with clang,
# AddressSanitizer and UndefinedBehaviorSanitizer at -O0 (compiles in well under half the time
# of -O1; the tests and fuzz runs it serves are short), and the libFuzzer targets, so the
# sanitizer run (scripts/sanitize.sh) and the fuzz targets (scripts/fuzz.sh) share one build.
# `scripts/asan-tree.sh zarvex_unit_tests zarvex_fuzz`; ZARVEX_JOBS sets the job count.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${ZARVEX_JOBS:-$(nproc)}"
if [ ! -f build-asan/build.ninja ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DZARVEX_SANITIZE=ON -DZARVEX_FUZZ=ON -DZARVEX_OPT_FLAGS="-O0 -g1" >/dev/null
fi
cmake --build build-asan -j "$jobs" --target "$@"
