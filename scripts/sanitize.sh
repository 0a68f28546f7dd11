#!/usr/bin/env bash
# Builds every test (not the benchmarks) with AddressSanitizer and UndefinedBehaviorSanitizer
# into ./build-asan and runs them once; any sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${ZARVEX_JOBS:-$(nproc)}"
bash scripts/setup.sh
if [ ! -f build-asan/build.ninja ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARVEX_SANITIZE=ON \
    -DZARVEX_OPT_FLAGS="-O1 -g1" >/dev/null
fi
cmake --build build-asan -j "$jobs" --target zarvex_tests
export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$jobs" "$@"
