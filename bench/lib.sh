# Shell functions of the gateway load benchmarks (bench/gateway_*.sh): the bench-peers fake
# upstream and nginx proxy (../shared/bench-peers), the real `zarvex gateway`, pinned wrk runs
# that print the harness's BENCH_RESULT line, and medians over rounds. Source it after setting
# BENCH_NAME; every process started here is stopped by PID on exit.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
PEERS="${PEERS:-$ROOT/../shared/bench-peers}"
ROUNDS="${ROUNDS:-3}"
DURATION="${DURATION:-5}"
WARMUP="${WARMUP:-2}"
SUT_CPUS="${SUT_CPUS:-0-3}"
WRK_CPUS="${WRK_CPUS:-8-11}"
UP_CPUS="${UP_CPUS:-12-14}"
ZARVEX="${ZARVEX_BIN:-$BUILD/zarvex}"
OUT="${OUT:-$(mktemp -d "/tmp/$BENCH_NAME.XXXXXX")}"

UP=http://127.0.0.1:18090
NGINX_URL=http://127.0.0.1:18091
GW_PORT=18793
GW_URL=http://127.0.0.1:$GW_PORT
CLK_TCK=$(getconf CLK_TCK)

mkdir -p "$OUT/logs" "$OUT/wrk" "$OUT/tmp"
log() { printf '[%s %(%H:%M:%S)T] %s\n' "$BENCH_NAME" -1 "$*" >&2; }
log "output in $OUT"
[[ -x $ZARVEX ]] || { echo "missing $ZARVEX: cmake --build build -j3 --target zarvex" >&2; exit 1; }
[[ -f $PEERS/upstream.conf ]] || { echo "missing $PEERS/upstream.conf" >&2; exit 1; }
for t in nginx wrk taskset curl awk; do command -v "$t" >/dev/null || { echo "missing: $t" >&2; exit 1; }; done

PIDS=()
stop_pid() {  # stop_pid PID: SIGTERM, up to 10 s, then SIGKILL that same PID
  local pid=$1 i keep=() p
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null
    for ((i = 0; i < 100; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
  fi
  wait "$pid" 2>/dev/null
  for p in "${PIDS[@]}"; do [[ $p != "$pid" ]] && keep+=("$p"); done
  PIDS=("${keep[@]}")
  return 0
}
stop_all() {
  local i
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do stop_pid "${PIDS[i]}"; done
}
trap stop_all EXIT
trap 'log interrupted; exit 130' INT TERM

start_pinned() {  # start_pinned CPUS NAME CMD... -> LAST_PID
  local cpus=$1 name=$2
  shift 2
  taskset -c "$cpus" "$@" >"$OUT/logs/$name.out" 2>&1 </dev/null &
  LAST_PID=$!
  PIDS+=("$LAST_PID")
}

wait_http() {  # wait_http URL [PID]: up to 20 s for any HTTP answer
  local i
  for ((i = 0; i < 200; i++)); do
    [[ -n ${2:-} ]] && ! kill -0 "$2" 2>/dev/null && { log "PID $2 exited (see $OUT/logs)"; return 1; }
    curl -s -o /dev/null --max-time 1 "$1" && return 0
    sleep 0.1
  done
  log "no answer at $1"
  return 1
}

ports_free() {  # ports_free PORT...: refuses to go on when one is taken (SO_REUSEPORT hides a stray listener)
  local p
  for p in "$@"; do
    if ss -Hltn "sport = :$p" | grep -q .; then log "port $p is already in use; stop that first"; exit 1; fi
  done
}

start_upstream() {  # the fake OpenAI upstream on UP_CPUS, for the whole script
  ports_free 18090 18091 $GW_PORT
  start_pinned "$UP_CPUS" upstream nginx -p "$OUT/" -e logs/upstream-error.log -c "$PEERS/upstream.conf"
  UP_PID=$LAST_PID
  wait_http "$UP/v1/chat/completions" "$UP_PID" || exit 1
}

start_nginx_proxy() {  # start_nginx_proxy [CONF]: nginx's reverse proxy (bench-peers' proxy.conf) on SUT_CPUS -> SUT_PID (its master; workers are children)
  start_pinned "$SUT_CPUS" nginx-proxy nginx -p "$OUT/" -e logs/proxy-error.log -c "${1:-$PEERS/proxy.conf}"
  SUT_PID=$LAST_PID
  wait_http "$NGINX_URL/v1/chat/completions" "$SUT_PID" || exit 1
}

# gateway_config FILE BASE [EXTRA_TOML]: one OpenAI provider at BASE, one route for the
# benchmark's model, the provider queue off unless QUEUE=on (its send cap is not nginx's).
gateway_config() {
  cat >"$1" <<CONF
[[providers]]
name = "up"
kind = "openai"
api_base = "$2"
api_key = "sk-bench"

[[routes]]
model = "gpt-4o-mini"
targets = [{ provider = "up" }]
${3:-}
CONF
  [[ ${QUEUE:-off} == off ]] && printf '\n[queue]\nenabled = false\n' >>"$1"
  return 0
}

# POLL=off: the gateway's workers do not poll before they sleep (bench/without_idle_poll.sh).
start_gateway() {  # start_gateway CONFIG [ARGS...] -> SUT_PID (environment: GW_ENV, e.g. "ZARVEX_KEY_PEPPER=x"; POLL)
  local cfg=$1 wrap=()
  shift
  [[ ${POLL:-on} == off ]] && wrap=("$ROOT/bench/without_idle_poll.sh")
  start_pinned "$SUT_CPUS" "gateway-$(basename "$cfg" .toml)" "${wrap[@]}" env ${GW_ENV:-} "$ZARVEX" gateway --config "$cfg" \
    --host 127.0.0.1 --port $GW_PORT "$@"
  SUT_PID=$LAST_PID
  wait_http "$GW_URL/healthz" "$SUT_PID" || exit 1
}

tree_pids() { echo "$1 $(ps -o pid= --ppid "$1" 2>/dev/null | tr -s ' \n' ' ')"; }
cpu_ticks() {  # utime+stime of PIDS, in clock ticks
  local total=0 pid rest
  for pid in "$@"; do
    [[ -r /proc/$pid/stat ]] || continue
    rest=$(<"/proc/$pid/stat")
    rest=${rest##*) }
    total=$((total + $(awk '{print $12 + $13}' <<<"$rest")))
  done
  echo "$total"
}
rss_kb() { ps -o rss= -p "$(tr -s ' ' ',' <<<"$*" | sed 's/^,//; s/,$//')" | awk '{s += $1} END {print s + 0}'; }

# A wrk script over chat.lua: BENCH_KEY replaces the bearer key, BENCH_LUA_BODY (a file)
# replaces the request body. chat.lua's done() prints the BENCH_RESULT line.
WRK_LUA=$OUT/tmp/request.lua
cat >"$WRK_LUA" <<LUA
dofile("$PEERS/chat.lua")
local key = os.getenv("BENCH_KEY")
if key and key ~= "" then wrk.headers["Authorization"] = "Bearer " .. key end
local body_lua = os.getenv("BENCH_LUA_BODY")
if body_lua and body_lua ~= "" then dofile(body_lua) end
LUA

# load TAG URL CONNS [SECS] [THREADS]: one pinned wrk run -> "$OUT/wrk/TAG.txt", and one row
# "TAG rps p50_us p99_us errors sut_cores" in $OUT/rows.txt (sut_cores from SUT_PID's tree when set).
# Environment: BENCH_STREAM, BENCH_KEY, BENCH_LUA_BODY.
load() {
  local tag=$1 url=$2 conns=$3 secs=${4:-$DURATION} threads=${5:-4} out=$OUT/wrk/$1.txt pids="" t0 t1 line
  ((threads > conns)) && threads=$conns
  [[ -n ${SUT_PID:-} ]] && pids=$(tree_pids "$SUT_PID")
  t0=$(cpu_ticks $pids)
  timeout $((secs + 60)) taskset -c "$WRK_CPUS" wrk -t"$threads" -c"$conns" -d"${secs}s" --timeout 10s --latency \
    -s "$WRK_LUA" "$url" >"$out" 2>&1
  t1=$(cpu_ticks $pids)
  line=$(grep '^BENCH_RESULT' "$out" | tail -1)
  [[ -n $line ]] || { log "$tag: wrk printed no result (see $out)"; return 0; }
  awk -v tag="$tag" -v d=$((t1 - t0)) -v tck="$CLK_TCK" -v sut="$pids" '{
      for (i = 2; i <= NF; i++) { split($i, kv, "="); r[kv[1]] = kv[2] }
      errs = r["non2xx3xx"] + r["connect_err"] + r["read_err"] + r["write_err"] + r["timeout_err"]
      cores = (sut == "") ? 0 : d / tck / (r["duration_us"] / 1e6)
      printf "%s %.0f %d %d %d %.2f\n", tag, r["rps"], r["p50_us"], r["p99_us"], errs, cores
    }' <<<"$line" | tee -a "$OUT/rows.txt" | awk '{printf "%s: %s req/s, p50 %.2f ms, p99 %.2f ms, errors %s, SUT cores %s\n", $1, $2, $3 / 1000, $4 / 1000, $5, $6}' >&2
}

warm() { load "warm-$1" "$2" 64 "$WARMUP" >/dev/null 2>&1; }

median() { sort -g | awk '{a[NR] = $1} END {if (NR) print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2; else print 0}'; }
# pick TAG COLUMN: median over the rounds (rows tagged TAG-rN) of a column of rows.txt (2 rps, 3 p50, 4 p99, 5 errors, 6 cores)
pick() { awk -v t="$1" -v c="$2" '{tag = $1; sub(/-r[0-9]+$/, "", tag)} tag == t {print $c}' "$OUT/rows.txt" | median; }
sum_errors() { awk -v t="$1" '{tag = $1; sub(/-r[0-9]+$/, "", tag)} tag == t {s += $5} END {print s + 0}' "$OUT/rows.txt"; }
ms() { awk -v v="$1" 'BEGIN {printf "%.2fms", v / 1000}'; }  # microseconds as milliseconds
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }
