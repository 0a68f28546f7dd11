#!/usr/bin/env bash
# Checks the include layering, builds zarvex with warnings as errors and runs every test
# (each GoogleTest case as its own ctest test), then builds the clang sanitizer tree once
# (./build-asan: ASan and UBSan, with the libFuzzer targets) for a few seconds of every fuzz
# target and every unit test once more under the sanitizers. ZARVEX_JOBS sets the number of
# compile and test jobs (default: the number of cores). Fails when any check or test fails
# or none ran.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${ZARVEX_JOBS:-$(nproc)}"
export ZARVEX_JOBS="$jobs"
bash scripts/setup.sh
python3 scripts/check_layers.py
# Line tables only (-g1): a fifth less compile time than full debug information, and enough
# for a stack trace.
ZARVEX_WERROR=ON ZARVEX_OPT_FLAGS="-O2 -g1" bash scripts/build.sh
ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs" "$@"
# The sanitizer tree in one build, so both runs below find it built.
bash scripts/asan-tree.sh zarvex_unit_tests zarvex_fuzz
bash scripts/fuzz.sh "${ZARVEX_FUZZ_SECONDS:-3}"
bash scripts/sanitize.sh
