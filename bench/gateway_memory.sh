#!/usr/bin/env bash
# The gateway's resident memory with the configuration `zarvex init` writes: idle after start
# as written (the built-in model only), then with one OpenAI route to the fake upstream added,
# per variant (chat, stream): idle, the peak and the end of each LOAD_CONNS run (sampled every
# 0.2 s), and again after IDLE_SECS without load; nginx's summed RSS (PSS) beside it.
#   flock /tmp/bench-peers.lock bench/gateway_memory.sh   (knobs: ROUNDS DURATION LOAD_CONNS IDLE_SECS, lib.sh)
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
for variant in $VARIANTS; do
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
for variant in $VARIANTS; do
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
echo
echo "rates (req/s, errors):"
awk '$1 !~ /^warm/ {printf "  %s %s %s\n", $1, $2, $5}' "$OUT/rows.txt"
log "raw output in $OUT"
