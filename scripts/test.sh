#!/usr/bin/env bash
# Checks the include layering, builds zarvex with warnings as errors and runs every test
# (each GoogleTest case as its own ctest test), then the fuzz smoke and the sanitizer run.
# Fails when any check or test fails or none ran.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
python3 scripts/check_layers.py
ZARVEX_WERROR=ON bash scripts/build.sh
ctest --test-dir build --output-on-failure --no-tests=error -j "$(nproc)" "$@"
# A few seconds of every fuzz target (clang build in ./build-fuzz).
bash scripts/fuzz.sh "${ZARVEX_FUZZ_SECONDS:-3}"
# Every test once more under ASan and UBSan (./build-asan).
bash scripts/sanitize.sh
