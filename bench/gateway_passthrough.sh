#!/usr/bin/env bash
# The gateway's pass-through case: the real `zarvex gateway` with one OpenAI route in front
# of the bench-peers fake upstream (../shared/bench-peers), beside nginx and the platform's
# pass-through floor (bench/proxy_floor) measured in the same rounds.
#   bench/gateway_passthrough.sh   (uses ./build; knobs below)
# Prints, per variant and concurrency, the median req/s and p99 of nginx, the floor, the
# gateway and the direct path (wrk straight to the upstream), the gateway's ratios to nginx
# and the floor, and what each proxy adds over direct at p50 and p99 (read it at CONNS=1:
# one request in flight). Absolute numbers on a shared machine are noisy: read the ratios.
# PORTKEY=on adds the Portkey gateway (Node, from npm, installed on first use) to the chat
# rounds as the LLM-gateway peer, run as a black box the way bench-peers runs it.
set -uo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
PEERS="${PEERS:-$ROOT/../shared/bench-peers}"
ROUNDS="${ROUNDS:-2}"
DURATION="${DURATION:-5}"
WARMUP="${WARMUP:-2}"
VARIANTS="${VARIANTS:-chat}"
CONNS="${CONNS:-64}"
SUT_CPUS="${SUT_CPUS:-0-3}"
WRK_CPUS="${WRK_CPUS:-8-11}"
UP_CPUS="${UP_CPUS:-12-14}"
WORKERS="${WORKERS:-4}"
# The provider queue (on by default) runs at most `queue.workers` (8) sends of a provider at
# once, a cap nginx does not have; QUEUE=on keeps it to measure it.
QUEUE="${QUEUE:-off}"
PORTKEY="${PORTKEY:-off}"
PORTKEY_VERSION=1.15.2
PORTKEY_DIR="${PORTKEY_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/zarvex-bench/portkey-$PORTKEY_VERSION}"
OUT="${OUT:-$(mktemp -d /tmp/gateway-passthrough.XXXXXX)}"

ZARVEX="${ZARVEX_BIN:-$BUILD/zarvex}"
# POLL=off: the gateway's workers do not poll before they sleep (bench/without_idle_poll.sh).
GW_WRAP=""
[[ ${POLL:-on} == off ]] && GW_WRAP="$ROOT/bench/without_idle_poll.sh "
FLOOR="${FLOOR_BIN:-$BUILD/bench/zarvex_proxy_floor}"
[[ -x $ZARVEX ]] || { echo "missing $ZARVEX: cmake --build build -j2 --target zarvex" >&2; exit 1; }
[[ -x $FLOOR ]] || { echo "missing $FLOOR: cmake --build build -j2 --target zarvex_proxy_floor" >&2; exit 1; }
[[ -x $PEERS/run.sh ]] || { echo "missing $PEERS/run.sh" >&2; exit 1; }

PORT=18793
UP=http://127.0.0.1:18090
log() { printf '[gateway-passthrough %(%H:%M:%S)T] %s\n' -1 "$*" >&2; }
mkdir -p "$OUT"
log "output in $OUT"

if [[ $PORTKEY == on ]]; then
  export PORTKEY_JS="$PORTKEY_DIR/node_modules/@portkey-ai/gateway/build/start-server.js"
  if [[ ! -f $PORTKEY_JS ]]; then
    log "installing @portkey-ai/gateway@$PORTKEY_VERSION into $PORTKEY_DIR"
    mkdir -p "$PORTKEY_DIR"
    npm install --prefix "$PORTKEY_DIR" --no-audit --no-fund --loglevel=error "@portkey-ai/gateway@$PORTKEY_VERSION" >&2 ||
      { log "npm install failed"; exit 1; }
  fi
fi

# One OpenAI provider and one route for the model that chat.lua asks for; the stream
# variant points the provider at the upstream's event-stream paths.
for variant in chat stream; do
  base=$UP
  [[ $variant == stream ]] && base=$UP/stream
  cat >"$OUT/gateway-$variant.toml" <<CONF
[[providers]]
name = "up"
kind = "openai"
api_base = "$base"
api_key = "sk-bench"

[[routes]]
model = "gpt-4o-mini"
targets = [{ provider = "up" }]
CONF
  [[ $QUEUE == off ]] && printf '\n[queue]\nenabled = false\n' >>"$OUT/gateway-$variant.toml"
done

run_harness() {  # name cmd variant round configs
  local name=$1 cmd=$2 var=$3 round=$4 configs=$5 c threads
  # wrk needs a connection per thread: below 4 connections, one harness run per count.
  local small=() large=()
  for c in $CONNS; do if ((c < 4)); then small+=("$c"); else large+=("$c"); fi; done
  for c in "${small[@]}" "${large[*]}"; do
    [[ -n $c ]] || continue
    threads=4
    [[ $c != *" "* ]] && ((c < 4)) && threads=$c
    local tag="r$round-$name-$var-c${c// /-}"
    RUNDIR="$OUT/$tag" CONFIGS="$configs" VARIANTS="$var" CONNS="$c" REPS=1 \
      DURATION="$DURATION" WARMUP="$WARMUP" THREADS=$threads CUSTOM_NAME="$name" CUSTOM_PORT=$PORT \
      CUSTOM_STREAM_PATH=/v1/chat/completions SUT_CPUS="$SUT_CPUS" WRK_CPUS="$WRK_CPUS" UP_CPUS="$UP_CPUS" \
      CUSTOM_CMD="$cmd" "$PEERS/run.sh" >"$OUT/$tag.log" 2>&1 ||
      log "round $round $name $var c$c: harness failed (see $OUT/$tag.log)"
  done
}

for ((round = 1; round <= ROUNDS; round++)); do
  for var in $VARIANTS; do
    floor_up=$UP/v1
    [[ $var == stream ]] && floor_up=$UP/stream/v1
    peers="direct nginx"
    # Portkey fails every streamed request (see bench-peers' README): chat only.
    [[ $PORTKEY == on && $var == chat ]] && peers="$peers portkey"
    log "round $round $var: $peers and the gateway"
    run_harness gateway "$GW_WRAP$ZARVEX gateway --config $OUT/gateway-$var.toml --host 127.0.0.1 --port $PORT" "$var" "$round" \
      "$peers custom"
    log "round $round $var: the floor"
    run_harness floor "$FLOOR $PORT $floor_up $WORKERS" "$var" "$round" "custom"
  done
done

# rows: config variant conns rps p99_us errors p50_us
for f in "$OUT"/r*-*/wrk/*-r1.txt; do
  [[ -f $f ]] || continue
  IFS=- read -r cfg var conns _ <<<"$(basename "$f" .txt)"
  line=$(grep '^BENCH_RESULT' "$f" | tail -1)
  [[ -n $line ]] || continue
  rps=$(sed -n 's/.* rps=\([0-9.]*\).*/\1/p' <<<"$line")
  p99=$(sed -n 's/.* p99_us=\([0-9]*\).*/\1/p' <<<"$line")
  p50=$(sed -n 's/.* p50_us=\([0-9]*\).*/\1/p' <<<"$line")
  errs=$(awk '{for (i = 1; i <= NF; i++) if ($i ~ /^(non2xx3xx|connect_err|read_err|write_err|timeout_err)=/) {split($i, kv, "="); s += kv[2]}} END {print s + 0}' <<<"$line")
  echo "$cfg $var ${conns#c} $rps $p99 $errs $p50"
done >"$OUT/rows.txt"

median() { sort -g | awk '{a[NR] = $1} END {if (NR) print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2; else print 0}'; }
pick() { awk -v c="$1" -v v="$2" -v n="$3" -v col="$4" '$1 == c && $2 == v && $3 == n {print $col}' "$OUT/rows.txt" | median; }

echo
echo "== pass-through (median over $ROUNDS round(s) of ${DURATION}s; ratios gateway/nginx and gateway/floor) =="
printf '%-7s %5s %10s %10s %10s %10s %9s %9s %9s %9s %9s %9s %6s\n' variant conns direct_rps nginx_rps floor_rps gw_rps \
  gw/nginx gw/floor direct_p99 nginx_p99 floor_p99 gw_p99 errors
for var in $VARIANTS; do
  for c in $CONNS; do
    d=$(pick direct "$var" "$c" 4); n=$(pick nginx "$var" "$c" 4); f=$(pick floor "$var" "$c" 4); g=$(pick gateway "$var" "$c" 4)
    dp=$(pick direct "$var" "$c" 5); np=$(pick nginx "$var" "$c" 5); fp=$(pick floor "$var" "$c" 5); gp=$(pick gateway "$var" "$c" 5)
    e=$(awk -v v="$var" -v c="$c" '$1 == "gateway" && $2 == v && $3 == c {s += $6} END {print s + 0}' "$OUT/rows.txt")
    awk -v v="$var" -v c="$c" -v d="$d" -v n="$n" -v f="$f" -v g="$g" -v dp="$dp" -v np="$np" -v fp="$fp" -v gp="$gp" -v e="$e" 'BEGIN {
      printf "%-7s %5s %10.0f %10.0f %10.0f %10.0f %9.2f %9.2f %8.2fms %8.2fms %8.2fms %8.2fms %6d\n", v, c, d, n, f, g,
        (n > 0 ? g / n : 0), (f > 0 ? g / f : 0), dp / 1000, np / 1000, fp / 1000, gp / 1000, e }'
  done
done

if [[ $PORTKEY == on ]]; then
  echo
  echo "== the Node LLM gateway (Portkey $PORTKEY_VERSION, chat; ratio gateway/Portkey) =="
  printf '%5s %11s %11s %10s %11s\n' conns portkey_rps portkey_p99 gw_rps gw/portkey
  for c in $CONNS; do
    k=$(pick portkey chat "$c" 4); kp=$(pick portkey chat "$c" 5); g=$(pick gateway chat "$c" 4)
    awk -v c="$c" -v k="$k" -v kp="$kp" -v g="$g" 'BEGIN {
      printf "%5s %11.0f %9.2fms %10.0f %11.1f\n", c, k, kp / 1000, g, (k > 0 ? g / k : 0) }'
  done
fi

echo
echo "== added over direct, microseconds (p50 / p99) =="
printf '%-7s %5s %15s %15s %15s\n' variant conns nginx floor gateway
for var in $VARIANTS; do
  for c in $CONNS; do
    d50=$(pick direct "$var" "$c" 7); d99=$(pick direct "$var" "$c" 5)
    row="$var $c"
    for cfg in nginx floor gateway; do
      row="$row $(($(pick $cfg "$var" "$c" 7 | cut -d. -f1) - ${d50%.*}))/$(($(pick $cfg "$var" "$c" 5 | cut -d. -f1) - ${d99%.*}))"
    done
    # shellcheck disable=SC2086
    printf '%-7s %5s %15s %15s %15s\n' $row
  done
done
