#!/usr/bin/env bash
# Installs what is missing, then configures and builds zarvex into ./build.
# ZARVEX_WERROR=ON (or OFF) sets whether warnings fail the build; unset keeps the cached choice.
# ZARVEX_OPT_FLAGS sets the optimisation and debug-info flags (unset keeps the cached choice);
# ZARVEX_JOBS sets the number of compile jobs (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
args=()
if [ -n "${ZARVEX_WERROR:-}" ]; then args+=("-DZARVEX_WERROR=${ZARVEX_WERROR}"); fi
if [ -n "${ZARVEX_OPT_FLAGS:-}" ]; then args+=("-DZARVEX_OPT_FLAGS=${ZARVEX_OPT_FLAGS}"); fi
if [ ! -f build/build.ninja ] || [ "${#args[@]}" -gt 0 ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${args[@]}" >/dev/null
fi
cmake --build build -j "${ZARVEX_JOBS:-$(nproc)}"
