#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz in the clang sanitizer tree ./build-asan
# (scripts/asan-tree.sh) and runs each for a while: `scripts/fuzz.sh [seconds per target]`
# (default 300). The test command runs it for a few seconds per target as a smoke. Seeds come
# from tests/fuzz/seeds and the configuration test data; the growing corpus stays in
# build-asan/corpus. A crash stops the script with the reproducer file under
# build-asan/findings.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-300}"
bash scripts/setup.sh
bash scripts/asan-tree.sh zarvex_fuzz

targets=(json_pull_reader toml_config json_config sse_stream translate_request translate_response
         url redis_reply http_parser query prometheus_text multipart)
mkdir -p build-asan/findings
for t in "${targets[@]}"; do
  corpus="build-asan/corpus/$t"
  mkdir -p "$corpus"
  cp -n tests/fuzz/seeds/"$t"/* "$corpus"/ 2>/dev/null || true
  case "$t" in
    toml_config) cp -n tests/core/config/data/*.toml "$corpus"/ ;;
    json_config|json_pull_reader) cp -n tests/core/config/data/*.json "$corpus"/ ;;
  esac
  echo "fuzz: $t for ${seconds}s" >&2
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=0" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    "build-asan/tests/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 \
    -max_len=65536 -print_final_stats=0 -artifact_prefix="build-asan/findings/${t}-" "$corpus" \
    >"build-asan/findings/$t.log" 2>&1 || { tail -n 60 "build-asan/findings/$t.log" >&2; exit 1; }
done
echo "fuzz: ${#targets[@]} targets ran ${seconds}s each without a finding" >&2
