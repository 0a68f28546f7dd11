#!/usr/bin/env bash
# The gateway's event-stream relay: the bench-peers 20-event stream (5,316 bytes) straight
# from the fake upstream (direct), through nginx, through `zarvex gateway` to an OpenAI
# client (relayed as is) and to an Anthropic client (POST /v1/messages on the same OpenAI
# provider: the stream translated event by event, bench/messages.lua).
#   flock /tmp/bench-peers.lock bench/gateway_stream.sh   (knobs: ROUNDS DURATION CONNS TTFB_N, lib.sh)
# Prints the median req/s per concurrency, the translated/untranslated and gateway/nginx
# ratios, and the time to the first response byte over one kept-alive connection (curl,
# TTFB_N sequential requests per round: median and p90, and what each adds over direct).
BENCH_NAME=gateway-stream
set -uo pipefail
source "$(dirname "$0")/lib.sh"
CONNS="${CONNS:-64 256}"
TTFB_N="${TTFB_N:-300}"

gateway_config "$OUT/stream.toml" "$UP/stream"
MESSAGES_LUA="$(cd "$(dirname "$0")" && pwd)/messages.lua"
printf '%s' '{"model":"gpt-4o-mini","stream":true,"max_tokens":256,"messages":[{"role":"user","content":"ping"}]}' >"$OUT/tmp/ttfb.json"

# ttfb TAG URL [HEADER...]: TTFB_N posts on one connection; appends "TAG-rROUND us" per request
ttfb() {
  local tag=$1 url=$2 urls=()
  shift 2
  local hdr=() h
  for h in "$@"; do hdr+=(-H "$h"); done
  for ((i = 0; i < TTFB_N; i++)); do urls+=("$url"); done
  taskset -c "$WRK_CPUS" curl -s -o /dev/null --max-time 60 -H 'content-type: application/json' \
    -H 'authorization: Bearer sk-bench' "${hdr[@]}" --data-binary @"$OUT/tmp/ttfb.json" \
    -w '%{stderr}%{http_code} %{time_pretransfer} %{time_starttransfer}\n' "${urls[@]}" 2>"$OUT/tmp/ttfb.txt" >/dev/null
  awk -v tag="$tag-r$round" '$1 == 200 {printf "%s %.1f\n", tag, ($3 - $2) * 1e6} $1 != 200 {bad++}
    END {if (bad) printf "%s: %d answers not 200\n", tag, bad > "/dev/stderr"}' "$OUT/tmp/ttfb.txt" >>"$OUT/ttfb.txt"
}
tpick() {  # tpick TAG QUANTILE: over all rounds' requests
  awk -v t="$1" '{tag = $1; sub(/-r[0-9]+$/, "", tag)} tag == t {print $2}' "$OUT/ttfb.txt" | sort -g |
    awk -v q="$2" '{a[NR] = $1} END {if (NR) {i = int(q * NR + 0.5); if (i < 1) i = 1; print a[i]} else print 0}'
}

start_upstream
: >"$OUT/ttfb.txt"
for ((round = 1; round <= ROUNDS; round++)); do
  log "round $round: direct"
  SUT_PID=
  for c in $CONNS; do BENCH_STREAM=1 load "direct-c$c-r$round" "$UP/v1/stream" "$c"; done
  ttfb direct "$UP/v1/stream"

  log "round $round: nginx"
  start_nginx_proxy
  warm nginx "$NGINX_URL/v1/stream"
  for c in $CONNS; do BENCH_STREAM=1 load "nginx-c$c-r$round" "$NGINX_URL/v1/stream" "$c"; done
  ttfb nginx "$NGINX_URL/v1/stream"
  stop_pid "$SUT_PID"

  log "round $round: the gateway, OpenAI and Anthropic clients"
  start_gateway "$OUT/stream.toml"
  BENCH_STREAM=1 warm gw "$GW_URL/v1/chat/completions"
  BENCH_STREAM=1 BENCH_LUA_BODY=$MESSAGES_LUA warm gwa "$GW_URL/v1/messages"
  for c in $CONNS; do
    BENCH_STREAM=1 load "openai-c$c-r$round" "$GW_URL/v1/chat/completions" "$c"
    BENCH_STREAM=1 BENCH_LUA_BODY=$MESSAGES_LUA load "anthropic-c$c-r$round" "$GW_URL/v1/messages" "$c"
  done
  ttfb openai "$GW_URL/v1/chat/completions"
  ttfb anthropic "$GW_URL/v1/messages" 'anthropic-version: 2023-06-01'
  stop_pid "$SUT_PID"
done

echo
echo "== stream rate (median req/s over $ROUNDS round(s) of ${DURATION}s) =="
printf '%5s %9s %9s %9s %9s %9s %9s %9s %9s %9s\n' conns direct nginx gw_openai gw_anthr anthr/oai oai/nginx \
  oai_p99 anthr_p99 gw_errors
for c in $CONNS; do
  d=$(pick "direct-c$c" 2); n=$(pick "nginx-c$c" 2); o=$(pick "openai-c$c" 2); a=$(pick "anthropic-c$c" 2)
  printf '%5s %9.0f %9.0f %9.0f %9.0f %9s %9s %9s %9s %9d\n' "$c" "$d" "$n" "$o" "$a" "$(ratio "$a" "$o")" \
    "$(ratio "$o" "$n")" "$(ms "$(pick "openai-c$c" 4)")" "$(ms "$(pick "anthropic-c$c" 4)")" \
    $(($(sum_errors "openai-c$c") + $(sum_errors "anthropic-c$c")))
done
echo
echo "== time to first byte, one connection ($TTFB_N requests x $ROUNDS round(s); us) =="
printf '%-10s %9s %9s %12s\n' client median p90 median_adds
dmed=$(tpick direct 0.5)
for t in direct nginx openai anthropic; do
  m=$(tpick "$t" 0.5)
  printf '%-10s %9.1f %9.1f %12.1f\n' "$t" "$m" "$(tpick "$t" 0.9)" "$(awk -v m="$m" -v d="$dmed" 'BEGIN {print m - d}')"
done
log "raw output in $OUT"
