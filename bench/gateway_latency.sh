#!/usr/bin/env bash
# What the gateway and nginx add over the direct call with one request in flight. A shared
# machine's own latency drifts within seconds, so the three run in short turns (direct, nginx,
# gateway, again and again) with both proxies up the whole time (the one not measured sits
# idle on the same CPUs), and each turn's difference to the direct run just before it counts:
# the table gives the median over the turns, beside the medians of the runs themselves.
#   flock /tmp/bench-peers.lock bench/gateway_latency.sh   (knobs: ROUNDS DURATION, lib.sh)
BENCH_NAME=gateway-latency
set -uo pipefail
ROUNDS="${ROUNDS:-15}"
DURATION="${DURATION:-2}"
source "$(dirname "$0")/lib.sh"

gateway_config "$OUT/gateway.toml" "$UP"
start_upstream
start_nginx_proxy
NGINX_PID=$SUT_PID
start_gateway "$OUT/gateway.toml"
GATEWAY_PID=$SUT_PID
path=/v1/chat/completions
SUT_PID=
warm direct "$UP$path"
warm nginx "$NGINX_URL$path"
warm gateway "$GW_URL$path"

for ((round = 1; round <= ROUNDS; round++)); do
  SUT_PID="" load "direct-r$round" "$UP$path" 1 "$DURATION" 1
  SUT_PID=$NGINX_PID load "nginx-r$round" "$NGINX_URL$path" 1 "$DURATION" 1
  SUT_PID=$GATEWAY_PID load "gateway-r$round" "$GW_URL$path" 1 "$DURATION" 1
done

# added CONFIG COLUMN: the median over the rounds of CONFIG's value less direct's in that round
added() {
  awk -v cfg="$1" -v c="$2" '{tag = $1; n = tag; sub(/-r[0-9]+$/, "", tag); sub(/.*-r/, "", n)}
    tag == "direct" {d[n] = $c} tag == cfg {v[n] = $c} END {for (n in v) if (n in d) print v[n] - d[n]}' "$OUT/rows.txt" | median
}

echo
echo "== one request in flight ($ROUNDS turns of ${DURATION}s each; microseconds) =="
printf '%-8s %9s %9s %9s %12s %12s %7s\n' "" req/s p50 p99 "added p50" "added p99" errors
for cfg in direct nginx gateway; do
  a50=- a99=-
  [[ $cfg != direct ]] && a50=$(added "$cfg" 3) a99=$(added "$cfg" 4)
  printf '%-8s %9.0f %9s %9s %12s %12s %7d\n' "$cfg" "$(pick "$cfg" 2)" "$(pick "$cfg" 3)" "$(pick "$cfg" 4)" \
    "$a50" "$a99" "$(sum_errors "$cfg")"
done
log "raw output in $OUT"
