#!/usr/bin/env bash
# The gateway's chat rate with 1, 2, 4 and 8 workers. The gateway runs one worker per CPU of
# its affinity mask, so each count is the gateway pinned to that many CPUs (0, 0-1, 0-3, 0-7;
# wrk stays on 8-11, the upstream on 12-14). The direct rate shows where the upstream saturates.
#   flock /tmp/bench-peers.lock bench/gateway_scaling.sh   (knobs: ROUNDS DURATION CONNS CPU_SETS VARIANT, lib.sh)
BENCH_NAME=gateway-scaling
set -uo pipefail
source "$(dirname "$0")/lib.sh"
CONNS="${CONNS:-64 256}"
CPU_SETS="${CPU_SETS:-0 0-1 0-3 0-7}"
VARIANT="${VARIANT:-chat}"

base=$UP path=/v1/chat/completions stream=0
[[ $VARIANT == stream ]] && base=$UP/stream path=/v1/stream stream=1
gateway_config "$OUT/gateway.toml" "$base"
count() { awk -F, '{n = 0; for (i = 1; i <= NF; i++) {split($i, r, "-"); n += (r[2] == "" ? 1 : r[2] - r[1] + 1)} print n}' <<<"$1"; }

start_upstream
for ((round = 1; round <= ROUNDS; round++)); do
  SUT_PID=
  for c in $CONNS; do BENCH_STREAM=$stream load "direct-c$c-r$round" "$UP$path" "$c"; done
  for cpus in $CPU_SETS; do
    w=$(count "$cpus")
    log "round $round: $w worker(s) on cpus $cpus"
    SUT_CPUS=$cpus start_gateway "$OUT/gateway.toml"
    BENCH_STREAM=$stream warm "w$w" "$GW_URL/v1/chat/completions"
    for c in $CONNS; do BENCH_STREAM=$stream load "w$w-c$c-r$round" "$GW_URL/v1/chat/completions" "$c"; done
    stop_pid "$SUT_PID"
  done
done

echo
echo "== scaling, $VARIANT (median req/s over $ROUNDS round(s) of ${DURATION}s; per worker; x the 1-worker rate) =="
printf '%7s %5s %9s %9s %9s %9s %9s %9s\n' workers conns req/s per_wkr speedup sut_cores p99 errors
for c in $CONNS; do
  one=
  for cpus in $CPU_SETS; do
    w=$(count "$cpus")
    r=$(pick "w$w-c$c" 2)
    [[ -z $one ]] && one=$r
    printf '%7s %5s %9.0f %9.0f %9s %9.2f %9s %9d\n' "$w" "$c" "$r" "$(awk -v r="$r" -v w="$w" 'BEGIN {print r / w}')" \
      "$(ratio "$r" "$one")" "$(pick "w$w-c$c" 6)" "$(ms "$(pick "w$w-c$c" 4)")" \
      "$(sum_errors "w$w-c$c")"
  done
  printf '%7s %5s %9.0f   (the upstream alone)\n' direct "$c" "$(pick "direct-c$c" 2)"
done
log "raw output in $OUT"
