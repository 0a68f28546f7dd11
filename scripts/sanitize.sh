#!/usr/bin/env bash
# Builds the unit tests (and the zarvex binary some of them run) in the clang sanitizer tree
# ./build-asan (scripts/asan-tree.sh, AddressSanitizer and UndefinedBehaviorSanitizer) and
# runs every unit test once; any sanitizer report fails the run. Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${ZARVEX_JOBS:-$(nproc)}"
bash scripts/setup.sh
bash scripts/asan-tree.sh zarvex_unit_tests
export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$jobs" -L unit "$@"
