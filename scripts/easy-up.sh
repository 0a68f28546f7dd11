#!/usr/bin/env bash
# Builds zarvex and runs both planes in one process with the built-in fake model.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
exec ./build/zarvex easy-up "$@"
