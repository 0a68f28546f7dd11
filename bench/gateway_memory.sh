#!/usr/bin/env bash
# The gateway's resident memory with the configuration `zarvex init` writes: idle after start
# as written (the built-in model only), then with one OpenAI route to the fake upstream added,
# per variant (chat, stream): idle, the peak and the end of each LOAD_CONNS run (sampled every
# 0.2 s), and again after IDLE_SECS without load; nginx's summed RSS (PSS) beside it. Last, one
# answer of LARGE_MB MiB (an event stream with its usage in the last event, served by nginx
# with bench/large_answer_upstream.conf) relayed to one client: the peak RSS while it passes.
#   flock /tmp/bench-peers.lock bench/gateway_memory.sh   (knobs: ROUNDS DURATION LOAD_CONNS IDLE_SECS LARGE_MB, lib.sh)
# VARIANTS=none skips the load variants.
BENCH_NAME=gateway-memory
set -uo pipefail
source "$(dirname "$0")/lib.sh"
LOAD_CONNS="${LOAD_CONNS:-256}"
IDLE_SECS="${IDLE_SECS:-5}"
VARIANTS="${VARIANTS:-chat stream}"

mkdir -p "$OUT/init"
"$ZARVEX" init --config "$OUT/init/zarvex.toml" --env-file "$OUT/init/zarvex.env" >"$OUT/logs/init.out" || exit 1
set -a
. "$OUT/init/zarvex.env"
set +a
for variant in ${VARIANTS/none/}; do
  base=$UP
  [[ $variant == stream ]] && base=$UP/stream
  gateway_config "$OUT/tmp/route-$variant.toml" "$base"
  cat "$OUT/init/zarvex.toml" "$OUT/tmp/route-$variant.toml" >"$OUT/init-$variant.toml"
done

mb() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
pss_kb() { local t=0 p v; for p in "$@"; do v=$(awk '/^Pss:/ {print $2; exit}' "/proc/$p/smaps_rollup" 2>/dev/null); t=$((t + ${v:-0})); done; echo $t; }
# loaded TAG URL: one load run while sampling the SUT's RSS; appends "TAG peak_kb end_kb" to mem.txt
loaded() {
  local tag=$1 url=$2 peak=0 r
  load "$tag" "$url" "$LOAD_CONNS" &
  local lp=$!
  while kill -0 "$lp" 2>/dev/null; do
    r=$(rss_kb $(tree_pids "$SUT_PID"))
    ((r > peak)) && peak=$r
    sleep 0.2
  done
  wait "$lp"
  echo "$tag $peak $(rss_kb $(tree_pids "$SUT_PID"))" >>"$OUT/mem.txt"
}

start_upstream
: >"$OUT/mem.txt"
start_gateway "$OUT/init/zarvex.toml"
sleep 1
EXAMPLE_IDLE=$(rss_kb "$SUT_PID")
stop_pid "$SUT_PID"

echo
echo "== memory (RSS MB; $LOAD_CONNS connections, ${DURATION}s runs, idle again after ${IDLE_SECS}s) =="
echo "example configuration as written, idle after start: $(mb "$EXAMPLE_IDLE")"
for variant in ${VARIANTS/none/}; do
  path=/v1/chat/completions
  [[ $variant == stream ]] && path=/v1/stream
  start_nginx_proxy
  BENCH_STREAM=$([[ $variant == stream ]] && echo 1 || echo 0) loaded "nginx-$variant" "$NGINX_URL$path"
  nginx_pss=$(pss_kb $(tree_pids "$SUT_PID"))
  read -r _ nginx_peak nginx_end < <(grep "^nginx-$variant " "$OUT/mem.txt")
  stop_pid "$SUT_PID"

  start_gateway "$OUT/init-$variant.toml"
  sleep 1
  idle=$(rss_kb "$SUT_PID")
  line="idle $(mb "$idle")"
  for ((round = 1; round <= ROUNDS; round++)); do
    BENCH_STREAM=$([[ $variant == stream ]] && echo 1 || echo 0) BENCH_KEY=$ZARVEX_VIRTUAL_KEY \
      loaded "gw-$variant-r$round" "$GW_URL/v1/chat/completions"
    read -r _ peak end < <(grep "^gw-$variant-r$round " "$OUT/mem.txt")
    sleep "$IDLE_SECS"
    after=$(rss_kb "$SUT_PID")
    line+="; run $round: peak $(mb "$peak") ($(ratio "$peak" "$idle")x idle), end $(mb "$end"), after ${IDLE_SECS}s $(mb "$after")"
  done
  echo "gateway $variant: $line"
  echo "nginx $variant (5 processes): peak RSS $(mb "$nginx_peak"), end $(mb "$nginx_end"), PSS $(mb "$nginx_pss")"
  stop_pid "$SUT_PID"
done
# The large answer: chat chunks of about 1 KiB up to LARGE_MB MiB, then the usage chunk.
LARGE_MB="${LARGE_MB:-2048}"
if ((LARGE_MB > 0)); then
  mkdir -p "$OUT/large/v1" "$OUT/tmp"
  python3 - "$OUT/large/v1/chat/completions" "$LARGE_MB" <<'PY'
import os, sys
path, mb = sys.argv[1], int(sys.argv[2])
os.makedirs(os.path.dirname(path), exist_ok=True)
text = "x" * 900
event = ('data: {"id":"chatcmpl-big","object":"chat.completion.chunk","model":"gpt-4o-mini",'
         '"choices":[{"index":0,"delta":{"content":"%s"},"finish_reason":null}]}\n\n' % text).encode()
block = event * (4 * 1024 * 1024 // len(event))
with open(path, "wb") as f:
    left = mb * 1024 * 1024
    while left > 0:
        f.write(block[:left])
        left -= len(block)
    f.write(b'\n\ndata: {"id":"chatcmpl-big","object":"chat.completion.chunk","model":"gpt-4o-mini","choices":[],'
            b'"usage":{"prompt_tokens":11,"completion_tokens":2000000,"total_tokens":2000011}}\n\ndata: [DONE]\n\n')
PY
  chmod a+rx "$OUT" "$OUT/large" "$OUT/large/v1" "$OUT/large/v1/chat"  # nginx's workers read it
  chmod a+r "$OUT/large/v1/chat/completions"
  ports_free 18095
  start_pinned "$UP_CPUS" large-upstream nginx -p "$OUT/" -e logs/large-upstream-error.log -c "$(cd "$(dirname "$0")" && pwd)/large_answer_upstream.conf"
  LARGE_PID=$LAST_PID
  wait_http "http://127.0.0.1:18095/v1/chat/completions" "$LARGE_PID" || exit 1
  gateway_config "$OUT/tmp/route-large.toml" "http://127.0.0.1:18095"
  cat "$OUT/init/zarvex.toml" "$OUT/tmp/route-large.toml" >"$OUT/init-large.toml"
  start_gateway "$OUT/init-large.toml"
  sleep 1
  idle=$(rss_kb "$SUT_PID")
  curl -s -N -o /dev/null -w '%{size_download} %{time_total}\n' "$GW_URL/v1/chat/completions" \
    -H "authorization: Bearer $ZARVEX_VIRTUAL_KEY" -H 'content-type: application/json' \
    -d '{"model":"gpt-4o-mini","stream":true,"messages":[{"role":"user","content":"hi"}]}' >"$OUT/large.txt" &
  cp=$!
  peak=0
  while kill -0 "$cp" 2>/dev/null; do
    r=$(rss_kb "$SUT_PID")
    ((r > peak)) && peak=$r
    sleep 0.2
  done
  read -r got secs <"$OUT/large.txt"
  echo "gateway, one ${LARGE_MB} MiB streamed answer: idle $(mb "$idle"), peak $(mb "$peak") ($(ratio "$peak" "$idle")x idle), $(awk -v b="$got" 'BEGIN {printf "%.0f", b / 1048576}') MiB relayed in ${secs}s"
  stop_pid "$SUT_PID"
  stop_pid "$LARGE_PID"
  rm -rf "$OUT/large"
fi
echo
echo "rates (req/s, errors):"
awk '$1 !~ /^warm/ {printf "  %s %s %s\n", $1, $2, $5}' "$OUT/rows.txt"
log "raw output in $OUT"
