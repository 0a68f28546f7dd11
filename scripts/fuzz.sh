#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang into ./build-fuzz and runs each
# for a while: `scripts/fuzz.sh [seconds per target]` (default 300). The test command
# runs it for a few seconds per target as a smoke. Seeds come from tests/fuzz/seeds and
# the configuration test data; the growing corpus stays in build-fuzz/corpus. A crash
# stops the script with the reproducer file under build-fuzz/findings.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-300}"
jobs="${ZARVEX_JOBS:-$(nproc)}"
bash scripts/setup.sh
if [ ! -f build-fuzz/build.ninja ]; then
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DZARVEX_FUZZ=ON -DZARVEX_OPT_FLAGS="-O2 -g1" >/dev/null
fi
cmake --build build-fuzz -j "$jobs" --target zarvex_fuzz

targets=(json_pull_reader toml_config json_config sse_stream translate_request translate_response
         url redis_reply http_parser query prometheus_text multipart)
mkdir -p build-fuzz/findings
for t in "${targets[@]}"; do
  corpus="build-fuzz/corpus/$t"
  mkdir -p "$corpus"
  cp -n tests/fuzz/seeds/"$t"/* "$corpus"/ 2>/dev/null || true
  case "$t" in
    toml_config) cp -n tests/core/config/data/*.toml "$corpus"/ ;;
    json_config|json_pull_reader) cp -n tests/core/config/data/*.json "$corpus"/ ;;
  esac
  echo "fuzz: $t for ${seconds}s" >&2
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=0" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    "build-fuzz/tests/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 \
    -max_len=65536 -print_final_stats=0 -artifact_prefix="build-fuzz/findings/${t}-" "$corpus" \
    >"build-fuzz/findings/$t.log" 2>&1 || { tail -n 60 "build-fuzz/findings/$t.log" >&2; exit 1; }
done
echo "fuzz: ${#targets[@]} targets ran ${seconds}s each without a finding" >&2
