#!/usr/bin/env bash
# Builds zarvex and runs every test. Fails when any test fails or none ran.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
ctest --test-dir build --output-on-failure --no-tests=error -j "$(nproc)" "$@"
# A few seconds of every fuzz target (clang build in ./build-fuzz).
bash scripts/fuzz.sh "${ZARVEX_FUZZ_SECONDS:-3}"
