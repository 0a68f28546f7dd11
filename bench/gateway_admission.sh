#!/usr/bin/env bash
# The gateway's chat rate with admission on against its pass-through rate, in the same rounds:
#   passthrough  no key, no Redis (the plain pass-through road)
#   keyed        a virtual key (digest lookup, access checks), no Redis
#   admission    the same key with a per-key rate limit (rpm and tpm) and a per-org monthly
#                budget, priced model, against a local redis-server: per request the budget's
#                and the limit's MGETs in one round trip, the limit's INCRBY/EXPIRE pipeline
#                (not waited for), and the usage recorder's spend and token writes in the
#                background; after each load a line gives redis-server's cores, its commands,
#                reads and writes per request, and the gateway's busiest threads' cores
# and nginx beside them as the reference.
#   flock /tmp/bench-peers.lock bench/gateway_admission.sh   (knobs: ROUNDS DURATION CONNS, lib.sh)
BENCH_NAME=gateway-admission
set -uo pipefail
source "$(dirname "$0")/lib.sh"
CONNS="${CONNS:-64 256}"
command -v redis-server >/dev/null || { echo "missing: redis-server" >&2; exit 1; }

PEPPER=bench-pepper
KEY=sk-zarvex-bench-admission
DIGEST=$(printf '%s\x1f%s' "$PEPPER" "$KEY" | sha256sum | cut -d' ' -f1)
KEYED="
[[db_virtual_keys]]
id = \"bench-key\"
key_hash = \"$DIGEST\"
org_id = \"bench-org\"
"
LIMITS="
[[model_prices]]
model = \"gpt-4o-mini\"
input_per_mtok = 0.15
output_per_mtok = 0.6

[[rate_limits]]
id = \"bench-key\"
scope = \"key\"
rpm = 4000000000
tpm = 4000000000

[[budgets]]
id = \"bench-org\"
scope = \"org\"
limit_usd = 1000000000.0
period = \"monthly\"
"
gateway_config "$OUT/passthrough.toml" "$UP"
gateway_config "$OUT/keyed.toml" "$UP" "$KEYED"
gateway_config "$OUT/admission.toml" "$UP" "$KEYED$LIMITS"

# redis-server on a free loopback port, on the upstream's cores (it is a peer, not the SUT)
REDIS_PORT=
for p in $(seq 26379 26399); do
  ss -Hltn "sport = :$p" | grep -q . || { REDIS_PORT=$p; break; }
done
[[ -n $REDIS_PORT ]] || { log "no free port for redis-server"; exit 1; }
start_upstream
start_pinned "$UP_CPUS" redis redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save '' --appendonly no \
  --dir "$OUT/tmp"
REDIS_PID=$LAST_PID
for _ in $(seq 50); do redis-cli -p "$REDIS_PORT" ping 2>/dev/null | grep -q PONG && break; sleep 0.1; done

# What Redis and the gateway's threads did during one load: redis-server's cores, its commands,
# reads and writes (socket calls that carried commands or replies) per request, and the
# busiest gateway threads' cores (the workers and the background thread of the usage writes).
redis_stat() { redis-cli -p "$REDIS_PORT" info stats | tr -d '\r' | awk -F: -v k="$1" '$1 == k {print $2}'; }
thread_ticks() {  # "TID TICKS" per thread of PID
  local t rest
  for t in /proc/"$1"/task/*; do
    rest=$(<"$t/stat") 2>/dev/null || continue
    rest=${rest##*) }
    read -r -a f <<<"$rest"
    echo "${t##*/} $((f[11] + f[12]))"
  done
}
redis_mark() {
  R0=$(cpu_ticks "$REDIS_PID") C0=$(redis_stat total_commands_processed) RD0=$(redis_stat total_reads_processed)
  W0=$(redis_stat total_writes_processed) T0=$(date +%s%N)
  thread_ticks "$SUT_PID" | sort >"$OUT/tmp/threads0"
}
redis_report() {  # redis_report TAG: after a redis_mark and the load tagged TAG
  local rps secs n
  secs=$(awk -v a="$T0" -v b="$(date +%s%N)" 'BEGIN {print (b - a) / 1e9}')
  rps=$(awk -v t="$1" '$1 == t {print $2}' "$OUT/rows.txt")
  n=$(awk -v r="${rps:-0}" -v d="$DURATION" 'BEGIN {print r * d}')
  log "$1: redis $(awk -v d=$(($(cpu_ticks "$REDIS_PID") - R0)) -v t="$CLK_TCK" -v s="$secs" \
    'BEGIN {printf "%.2f", d / t / s}') cores; per request $(awk -v n="$n" \
    -v c=$(($(redis_stat total_commands_processed) - C0)) -v r=$(($(redis_stat total_reads_processed) - RD0)) \
    -v w=$(($(redis_stat total_writes_processed) - W0)) \
    'BEGIN {if (n > 0) printf "%.2f commands, %.2f reads, %.2f writes", c / n, r / n, w / n}'); gateway threads (cores): $(
    thread_ticks "$SUT_PID" | sort | join - "$OUT/tmp/threads0" | awk -v t="$CLK_TCK" -v s="$secs" \
      '{printf "%.2f\n", ($2 - $3) / t / s}' | sort -gr | head -6 | tr '\n' ' ')"
}

export GW_ENV="ZARVEX_KEY_PEPPER=$PEPPER"
for ((round = 1; round <= ROUNDS; round++)); do
  log "round $round: nginx"
  start_nginx_proxy
  warm nginx "$NGINX_URL/v1/chat/completions"
  for c in $CONNS; do load "nginx-c$c-r$round" "$NGINX_URL/v1/chat/completions" "$c"; done
  stop_pid "$SUT_PID"
  for mode in passthrough keyed admission; do
    log "round $round: gateway $mode"
    args=()
    [[ $mode == admission ]] && args=(--redis-url "redis://127.0.0.1:$REDIS_PORT/0")
    start_gateway "$OUT/$mode.toml" "${args[@]}"
    key=
    [[ $mode != passthrough ]] && key=$KEY
    BENCH_KEY=$key warm "$mode" "$GW_URL/v1/chat/completions"
    for c in $CONNS; do
      [[ $mode == admission ]] && redis_mark
      BENCH_KEY=$key load "$mode-c$c-r$round" "$GW_URL/v1/chat/completions" "$c"
      [[ $mode == admission ]] && redis_report "$mode-c$c-r$round"
    done
    # Usage records the recorder could not keep up with (each is spend or tokens not counted).
    [[ $mode == admission ]] &&
      log "round $round: $(curl -s "$GW_URL/metrics" | grep -E '^zarvex_usage_records_dropped_total' || echo 'no drop counter')"
    stop_pid "$SUT_PID"
  done
done
log "redis after the runs: $(redis-cli -p "$REDIS_PORT" dbsize) keys; $(redis-cli -p "$REDIS_PORT" info commandstats | grep -E 'cmdstat_(mget|incrby|incrbyfloat|expire):' | cut -d, -f1 | tr '\r\n' '  ')"

echo
echo "== admission (median req/s over $ROUNDS round(s) of ${DURATION}s; ratios to the gateway's pass-through) =="
printf '%5s %9s %9s %9s %9s %9s %9s %9s %9s %9s\n' conns nginx passthru keyed admission adm/pass keyed/pass \
  pass_p99 adm_p99 errors
for c in $CONNS; do
  n=$(pick "nginx-c$c" 2); p=$(pick "passthrough-c$c" 2); k=$(pick "keyed-c$c" 2); a=$(pick "admission-c$c" 2)
  printf '%5s %9.0f %9.0f %9.0f %9.0f %9s %9s %9s %9s %9d\n' "$c" "$n" "$p" "$k" "$a" "$(ratio "$a" "$p")" \
    "$(ratio "$k" "$p")" "$(ms "$(pick "passthrough-c$c" 4)")" "$(ms "$(pick "admission-c$c" 4)")" \
    $(($(sum_errors "passthrough-c$c") + $(sum_errors "keyed-c$c") + $(sum_errors "admission-c$c")))
done
log "raw output in $OUT"
