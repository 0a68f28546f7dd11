#!/usr/bin/env bash
# The gateway's event-stream relay: the bench-peers 20-event stream (5,316 bytes) straight
# from the fake upstream (direct), through nginx, through `zarvex gateway` to an OpenAI
# client (relayed as is) and to an Anthropic client (POST /v1/messages on the same OpenAI
# provider: the stream translated event by event, bench/messages.lua). All of it twice: from
# the fake upstream as it answers (a Content-Length), and from a chunked upstream (the same
# answers through bench/chunked_upstream.conf, as model providers send theirs).
#   flock /tmp/bench-peers.lock bench/gateway_stream.sh   (knobs: ROUNDS DURATION CONNS TTFB_N, lib.sh)
# Prints per upstream the median req/s per concurrency, the translated/untranslated and
# gateway/nginx ratios, and the time to the first response byte over one kept-alive
# connection (curl, TTFB_N sequential requests per round: median and p90, and what each adds
# over direct).
BENCH_NAME=gateway-stream
set -uo pipefail
source "$(dirname "$0")/lib.sh"
CONNS="${CONNS:-64 256}"
TTFB_N="${TTFB_N:-300}"
CHUNKED=http://127.0.0.1:18094

gateway_config "$OUT/stream-plain.toml" "$UP/stream"
gateway_config "$OUT/stream-chunked.toml" "$CHUNKED/stream"
# nginx's proxy as bench-peers configures it, in front of the chunked upstream.
sed 's/server 127\.0\.0\.1:18090;/server 127.0.0.1:18094;/' "$PEERS/proxy.conf" >"$OUT/proxy-chunked.conf"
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

# one_upstream NAME UPSTREAM_URL NGINX_CONF: one round of direct, nginx and the gateway (tags NAME-...)
one_upstream() {
  local name=$1 base=$2 conf=$3 c
  log "round $round, $name upstream: direct"
  SUT_PID=
  for c in $CONNS; do BENCH_STREAM=1 load "$name-direct-c$c-r$round" "$base/v1/stream" "$c"; done
  ttfb "$name-direct" "$base/v1/stream"

  log "round $round, $name upstream: nginx"
  start_nginx_proxy "$conf"
  warm nginx "$NGINX_URL/v1/stream"
  for c in $CONNS; do BENCH_STREAM=1 load "$name-nginx-c$c-r$round" "$NGINX_URL/v1/stream" "$c"; done
  ttfb "$name-nginx" "$NGINX_URL/v1/stream"
  stop_pid "$SUT_PID"

  log "round $round, $name upstream: the gateway, OpenAI and Anthropic clients"
  start_gateway "$OUT/stream-$name.toml"
  BENCH_STREAM=1 warm gw "$GW_URL/v1/chat/completions"
  BENCH_STREAM=1 BENCH_LUA_BODY=$MESSAGES_LUA warm gwa "$GW_URL/v1/messages"
  for c in $CONNS; do
    BENCH_STREAM=1 load "$name-openai-c$c-r$round" "$GW_URL/v1/chat/completions" "$c"
    BENCH_STREAM=1 BENCH_LUA_BODY=$MESSAGES_LUA load "$name-anthropic-c$c-r$round" "$GW_URL/v1/messages" "$c"
  done
  ttfb "$name-openai" "$GW_URL/v1/chat/completions"
  ttfb "$name-anthropic" "$GW_URL/v1/messages" 'anthropic-version: 2023-06-01'
  stop_pid "$SUT_PID"
}

start_upstream
ports_free 18094
start_pinned "$UP_CPUS" chunked-upstream nginx -p "$OUT/" -e logs/chunked-upstream-error.log \
  -c "$(cd "$(dirname "$0")" && pwd)/chunked_upstream.conf"
wait_http "$CHUNKED/v1/chat/completions" "$LAST_PID" || exit 1
curl -s -D - -o /dev/null "$CHUNKED/v1/stream" | grep -qi '^transfer-encoding: chunked' ||
  { log "the chunked upstream answers without chunks"; exit 1; }
: >"$OUT/ttfb.txt"
for ((round = 1; round <= ROUNDS; round++)); do
  one_upstream plain "$UP" "$PEERS/proxy.conf"
  one_upstream chunked "$CHUNKED" "$OUT/proxy-chunked.conf"
done

for name in plain chunked; do
  echo
  echo "== stream rate, $name upstream (median req/s over $ROUNDS round(s) of ${DURATION}s) =="
  printf '%5s %9s %9s %9s %9s %9s %9s %9s %9s %9s\n' conns direct nginx gw_openai gw_anthr anthr/oai oai/nginx \
    oai_p99 anthr_p99 gw_errors
  for c in $CONNS; do
    d=$(pick "$name-direct-c$c" 2); n=$(pick "$name-nginx-c$c" 2)
    o=$(pick "$name-openai-c$c" 2); a=$(pick "$name-anthropic-c$c" 2)
    printf '%5s %9.0f %9.0f %9.0f %9.0f %9s %9s %9s %9s %9d\n' "$c" "$d" "$n" "$o" "$a" "$(ratio "$a" "$o")" \
      "$(ratio "$o" "$n")" "$(ms "$(pick "$name-openai-c$c" 4)")" "$(ms "$(pick "$name-anthropic-c$c" 4)")" \
      $(($(sum_errors "$name-openai-c$c") + $(sum_errors "$name-anthropic-c$c")))
  done
  echo
  echo "== time to first byte, $name upstream, one connection ($TTFB_N requests x $ROUNDS round(s); us) =="
  printf '%-10s %9s %9s %12s\n' client median p90 median_adds
  dmed=$(tpick "$name-direct" 0.5)
  for t in direct nginx openai anthropic; do
    m=$(tpick "$name-$t" 0.5)
    printf '%-10s %9.1f %9.1f %12.1f\n' "$t" "$m" "$(tpick "$name-$t" 0.9)" "$(awk -v m="$m" -v d="$dmed" 'BEGIN {print m - d}')"
  done
done
log "raw output in $OUT"
