#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking zarvex needs.
# Idempotent: packages already present are skipped; `apt-get update` runs at most once.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build mold pkg-config git ca-certificates
  libboost1.81-dev libssl-dev nlohmann-json3-dev libtomlplusplus-dev libcli11-dev
  libspdlog-dev libfmt-dev libre2-dev libzmq3-dev cppzmq-dev libnghttp2-dev
  libgtest-dev libgmock-dev libbenchmark-dev clang-14 libclang-rt-14-dev
  redis-server clickhouse-server
  nginx-light wrk openssl curl python3
  chromium  # the docs page test opens /docs headless
  libprotobuf-dev protobuf-compiler libgrpc++-dev protobuf-compiler-grpc  # OTLP export over HTTP and gRPC
  nghttp2-client  # h2load and nghttp for the HTTP/2 server benchmark and tests
  ccache  # compiler cache for repeated builds of one tree in several checkouts
  libmimalloc-dev  # the executable's allocator
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js runs the end-to-end tests with the official SDKs; machines that ship it keep theirs.
if ! command -v npm >/dev/null 2>&1; then missing+=(nodejs npm); fi

if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  echo "setup: installing ${missing[*]}" >&2
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # The packaged services are started by the tests themselves on private ports.
  for svc in redis-server clickhouse-server nginx; do
    if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl disable --now "$svc" >/dev/null 2>&1 || true; fi
    $SUDO service "$svc" stop >/dev/null 2>&1 || true
  done
fi

# npm packages of the tests, each folder pinned by its own lockfile (installed when missing).
# The folders install side by side (npm's cache takes concurrent writers); any failure fails
# the setup.
npm_folder() {
  local dir
  dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/$1"
  if [ ! -f "$dir/node_modules/.package-lock.json" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    echo "setup: npm ci in $1" >&2
    npm ci --prefix "$dir" --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null
  fi
}
pids=()
for folder in web/api-reference tests/tools/openapi-validator tests/telemetry/otlp tests/e2e; do
  npm_folder "$folder" &
  pids+=("$!")
done
for pid in "${pids[@]}"; do wait "$pid"; done
