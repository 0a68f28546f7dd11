#!/usr/bin/env bash
# The pass-through floor of the platform (bench/proxy_floor: Runtime, server, router and
# pooled client) against nginx's reverse proxy, both on the same cores, with the
# bench-peers harness (fake nginx upstream, wrk, core pinning) from ../shared/bench-peers.
#   bench/proxy_floor.sh   (uses ./build; knobs below)
# Prints, per variant (chat, stream) and concurrency (1, 64, 256): the median req/s of the
# floor and of nginx and their ratio; at one connection the mean and median latency each
# adds over the direct path (more rounds: C1_ROUNDS); system calls and heap allocations
# per request; idle RSS.
# The two systems are measured in the same rounds, in alternating order, so a change in
# the machine's background load affects both alike. Absolute numbers on a shared machine
# are noisy: read the ratios.
set -uo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
PEERS="${PEERS:-$ROOT/../shared/bench-peers}"
ROUNDS="${ROUNDS:-2}"              # harness rounds (each runs both systems)
C1_ROUNDS="${C1_ROUNDS:-6}"        # one-connection rounds (direct and both systems each, fresh processes)
DURATION="${DURATION:-5}"          # seconds per measured wrk run
WARMUP="${WARMUP:-3}"              # seconds of warm-up per system and variant
VARIANTS="${VARIANTS:-chat stream}"
COUNT="${COUNT:-40000}"            # requests in each syscall and allocation sample
COUNT_SECS="${COUNT_SECS:-8}"      # at most this long per sample (a thread stops at its share)
SUT_CPUS="${SUT_CPUS:-0-3}"
WRK_CPUS="${WRK_CPUS:-8-11}"
UP_CPUS="${UP_CPUS:-12-14}"
WORKERS="${WORKERS:-4}"
SKIP_LOAD="${SKIP_LOAD:-0}"        # 1: only the syscall, allocation and RSS figures
OUT="${OUT:-$(mktemp -d /tmp/proxy-floor.XXXXXX)}"

BIN="${FLOOR_BIN:-$BUILD/bench/zarvex_proxy_floor}"  # another build of the floor, to compare
[[ -x $BIN ]] || { echo "missing $BIN: cmake --build build -j3 --target zarvex_proxy_floor" >&2; exit 1; }
[[ -x $PEERS/run.sh ]] || { echo "missing $PEERS/run.sh" >&2; exit 1; }
for t in nginx wrk taskset curl awk perf; do command -v "$t" >/dev/null || { echo "missing: $t" >&2; exit 1; }; done

FLOOR_PORT=18793
UP=http://127.0.0.1:18090
log() { printf '[proxy-floor %(%H:%M:%S)T] %s\n' -1 "$*" >&2; }
mkdir -p "$OUT"
log "output in $OUT"

# ---- throughput and latency: the harness, nginx and the floor in alternating order ----
if [[ $SKIP_LOAD != 1 ]]; then
  for ((round = 1; round <= ROUNDS; round++)); do
    if ((round % 2)); then order="nginx custom"; else order="custom nginx"; fi
    log "round $round: $order at c64 and c256"
    RUNDIR="$OUT/r$round-load" CONFIGS="$order" VARIANTS="$VARIANTS" CONNS="64 256" REPS=1 \
      DURATION="$DURATION" WARMUP="$WARMUP" THREADS=4 CUSTOM_NAME=floor CUSTOM_PORT=$FLOOR_PORT \
      CUSTOM_STREAM_PATH=/v1/stream SUT_CPUS="$SUT_CPUS" WRK_CPUS="$WRK_CPUS" UP_CPUS="$UP_CPUS" \
      CUSTOM_CMD="$BIN $FLOOR_PORT $UP/v1 $WORKERS" \
      "$PEERS/run.sh" >"$OUT/r$round-load.log" 2>&1 || log "round $round: harness failed (see $OUT/r$round-load.log)"
  done
  # One connection: the latency of a single request is a few hundred microseconds and moves
  # by tens between process launches on a shared machine (thread placement, steal time),
  # so it gets more rounds than the load figures, each with freshly started systems.
  for ((round = 1; round <= C1_ROUNDS; round++)); do
    if ((round % 2)); then order="nginx custom"; else order="custom nginx"; fi
    log "c1 round $round: direct, $order"
    RUNDIR="$OUT/r$round-c1" CONFIGS="direct $order" VARIANTS="$VARIANTS" CONNS="1" REPS=1 \
      DURATION="$DURATION" WARMUP="$WARMUP" THREADS=1 CUSTOM_NAME=floor CUSTOM_PORT=$FLOOR_PORT \
      CUSTOM_STREAM_PATH=/v1/stream SUT_CPUS="$SUT_CPUS" WRK_CPUS="$WRK_CPUS" UP_CPUS="$UP_CPUS" \
      CUSTOM_CMD="$BIN $FLOOR_PORT $UP/v1 $WORKERS" \
      "$PEERS/run.sh" >"$OUT/r$round-c1.log" 2>&1 || log "c1 round $round: harness failed (see $OUT/r$round-c1.log)"
  done

  # rows: config variant conns rps mean_us errors p50_us round, from the wrk outputs of every round
  for f in "$OUT"/r*-*/wrk/*-r1.txt; do
    [[ -f $f ]] || continue
    name=$(basename "$f" .txt)            # LABEL-VARIANT-cN-r1
    IFS=- read -r cfg var conns _ <<<"$name"
    line=$(grep '^BENCH_RESULT' "$f" | tail -1)
    [[ -n $line ]] || continue
    rps=$(sed -n 's/.* rps=\([0-9.]*\).*/\1/p' <<<"$line")
    mean=$(sed -n 's/.* mean_us=\([0-9.]*\).*/\1/p' <<<"$line")
    p50=$(sed -n 's/.* p50_us=\([0-9.]*\).*/\1/p' <<<"$line")
    errs=$(awk '{for (i = 1; i <= NF; i++) if ($i ~ /^(non2xx3xx|connect_err|read_err|write_err|timeout_err)=/) {split($i, kv, "="); s += kv[2]}} END {print s + 0}' <<<"$line")
    echo "$cfg ${var} ${conns#c} $rps $mean $errs $p50 $(basename "$(dirname "$(dirname "$f")")")"
  done >"$OUT/rows.txt"

  echo
  echo "== throughput (median req/s over $ROUNDS round(s); ratio floor/nginx) =="
  printf '%-8s %6s %12s %12s %8s %8s\n' variant conns nginx floor ratio errors
  for var in $VARIANTS; do
    for c in 64 256; do
      n=$(awk -v v="$var" -v c="$c" '$1 == "nginx" && $2 == v && $3 == c {print $4}' "$OUT/rows.txt" | sort -g | awk '{a[NR] = $1} END {if (NR) print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}')
      f=$(awk -v v="$var" -v c="$c" '$1 == "floor" && $2 == v && $3 == c {print $4}' "$OUT/rows.txt" | sort -g | awk '{a[NR] = $1} END {if (NR) print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}')
      e=$(awk -v v="$var" -v c="$c" '$1 == "floor" && $2 == v && $3 == c {s += $6} END {print s + 0}' "$OUT/rows.txt")
      awk -v v="$var" -v c="$c" -v n="${n:-0}" -v f="${f:-0}" -v e="$e" \
        'BEGIN {printf "%-8s %6s %12.0f %12.0f %8.2f %8d\n", v, c, n, f, (n > 0 ? f / n : 0), e}'
    done
  done
  echo
  echo "== CPU efficiency (median req/s per SUT core; meaningful when the cores are contended) =="
  cat "$OUT"/r*-load/results.tsv 2>/dev/null | awk -F'\t' '$1 != "config" && $13 != "-" {print $1, $2, $3, $13}' >"$OUT/percore.txt"
  printf '%-8s %6s %12s %12s %8s\n' variant conns nginx floor ratio
  for var in $VARIANTS; do
    for c in 64 256; do
      n=$(awk -v v="$var" -v c="$c" '$1 == "nginx" && $2 == v && $3 == c {print $4}' "$OUT/percore.txt" | sort -g | awk '{a[NR] = $1} END {if (NR) print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}')
      f=$(awk -v v="$var" -v c="$c" '$1 == "floor" && $2 == v && $3 == c {print $4}' "$OUT/percore.txt" | sort -g | awk '{a[NR] = $1} END {if (NR) print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}')
      awk -v v="$var" -v c="$c" -v n="${n:-0}" -v f="${f:-0}" \
        'BEGIN {printf "%-8s %6s %12.0f %12.0f %8.2f\n", v, c, n, f, (n > 0 ? f / n : 0)}'
    done
  done
  echo
  echo "== one connection: latency to the last byte and what each adds over direct (us; median over $C1_ROUNDS rounds) =="
  printf '%-8s %-5s %10s %10s %10s %12s %12s %10s\n' variant stat direct nginx floor nginx_adds floor_adds difference
  for var in $VARIANTS; do
    for stat in mean p50; do
      if [[ $stat == mean ]]; then col=5; else col=7; fi
      med() { awk -v cfg="$1" -v v="$var" -v k="$col" '$1 == cfg && $2 == v && $3 == 1 {print $k}' "$OUT/rows.txt" | sort -g | awk '{a[NR] = $1} END {if (NR) print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
      d=$(med direct); n=$(med nginx); f=$(med floor)
      awk -v v="$var" -v s="$stat" -v d="${d:-0}" -v n="${n:-0}" -v f="${f:-0}" \
        'BEGIN {printf "%-8s %-5s %10.1f %10.1f %10.1f %12.1f %12.1f %10.1f\n", v, s, d, n, f, n - d, f - d, f - n}'
    done
  done
  echo "per round, floor minus nginx (mean, us):"
  for var in $VARIANTS; do
    awk -v v="$var" -v n="$C1_ROUNDS" '$2 == v && $3 == 1 {m[$8, $1] = $5}
      END {printf "  %-8s", v; for (i = 1; i <= n; i++) {k = "r" i "-c1"; if ((k, "floor") in m && (k, "nginx") in m) printf " %+.0f", m[k, "floor"] - m[k, "nginx"]}; print ""}' "$OUT/rows.txt"
  done
fi

# ---- system calls and allocations per request, over a fixed request count at c64 ----
WORK="$OUT/counts"
mkdir -p "$WORK/logs" "$WORK/tmp"
PIDS=()
cleanup() {
  local i
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    kill -TERM "${PIDS[i]}" 2>/dev/null
    wait "${PIDS[i]}" 2>/dev/null
  done
  PIDS=()
}
trap cleanup EXIT

wait_http() {  # wait_http URL
  for _ in $(seq 100); do
    curl -s -o /dev/null --max-time 1 "$1" && return 0
    sleep 0.1
  done
  log "no answer at $1"
  return 1
}
children() { echo "$1 $(ps -o pid= --ppid "$1" 2>/dev/null | tr -s ' \n' ' ')"; }

# A wrk script that stops every thread after its share of COUNT requests.
cat >"$WORK/fixed.lua" <<LUA
-- wrk keeps its clock running after a thread stops, so the sample lasts COUNT_SECS.
dofile("$PEERS/chat.lua")
local limit = math.ceil($COUNT / 4)
local seen = 0
function response(status, headers, body)
  seen = seen + 1
  if seen >= limit then wrk.thread:stop() end
end
LUA

fixed_run() {  # fixed_run URL STREAM -> wrk output on stdout
  BENCH_STREAM=$2 timeout 120 taskset -c "$WRK_CPUS" wrk -t4 -c64 -d"${COUNT_SECS}s" --timeout 10s -s "$WORK/fixed.lua" "$1"
}
requests_of() { sed -n 's/^BENCH_RESULT requests=\([0-9]*\).*/\1/p' "$1"; }

# count_syscalls NAME PIDS URL STREAM: system calls of PIDS (all threads) during COUNT requests
count_syscalls() {
  local name=$1 pids=$2 url=$3 stream=$4 list
  list=$(tr -s ' ' ',' <<<"$pids" | sed 's/^,//; s/,$//')
  fixed_run "$url" "$stream" >/dev/null  # warm the pools
  perf stat -x, -e raw_syscalls:sys_enter -p "$list" -o "$WORK/$name.perf" &
  local perf_pid=$!
  sleep 0.5
  fixed_run "$url" "$stream" >"$WORK/$name.wrk"
  kill -INT "$perf_pid"
  wait "$perf_pid" 2>/dev/null
  local calls reqs
  calls=$(awk -F, '/raw_syscalls:sys_enter/ {print $1}' "$WORK/$name.perf")
  reqs=$(requests_of "$WORK/$name.wrk")
  awk -v n="$name" -v c="${calls:-0}" -v r="${reqs:-0}" 'BEGIN {printf "%-14s %10d requests %12d syscalls %8.2f per request\n", n, r, c, (r > 0 ? c / r : 0)}'
}

# The floor binds with SO_REUSEPORT: a stray listener on its port would share the load unseen.
for p in 18090 18091 $FLOOR_PORT; do
  if ss -Hltn "sport = :$p" | grep -q .; then log "port $p is already in use; stop that first"; exit 1; fi
done
taskset -c "$UP_CPUS" nginx -p "$WORK/" -e logs/upstream-error.log -c "$PEERS/upstream.conf" >/dev/null 2>&1 &
PIDS+=($!)
wait_http "$UP/v1/chat/completions" || exit 1

echo
echo "== system calls per request (perf stat raw_syscalls, c64, about $COUNT requests) =="
taskset -c "$SUT_CPUS" nginx -p "$WORK/" -e logs/proxy-error.log -c "$PEERS/proxy.conf" >/dev/null 2>&1 &
NGINX_PID=$!
PIDS+=($NGINX_PID)
wait_http http://127.0.0.1:18091/v1/chat/completions || exit 1
for var in $VARIANTS; do
  if [[ $var == chat ]]; then path=/v1/chat/completions; s=0; else path=/v1/stream; s=1; fi
  count_syscalls "nginx-$var" "$(children $NGINX_PID)" "http://127.0.0.1:18091$path" $s
done
cleanup
taskset -c "$UP_CPUS" nginx -p "$WORK/" -e logs/upstream-error.log -c "$PEERS/upstream.conf" >/dev/null 2>&1 &
PIDS+=($!)
wait_http "$UP/v1/chat/completions" || exit 1

FLOOR_COUNT_ALLOCS=1 taskset -c "$SUT_CPUS" "$BIN" $FLOOR_PORT "$UP/v1" "$WORKERS" >"$WORK/logs/floor.out" 2>&1 &
FLOOR_PID=$!
PIDS+=($FLOOR_PID)
wait_http "http://127.0.0.1:$FLOOR_PORT/floor/stats" || exit 1
IDLE_RSS=$(ps -o rss= -p $FLOOR_PID)
for var in $VARIANTS; do
  if [[ $var == chat ]]; then path=/v1/chat/completions; s=0; else path=/v1/stream; s=1; fi
  count_syscalls "floor-$var" "$FLOOR_PID" "http://127.0.0.1:$FLOOR_PORT$path" $s
done

echo
echo "== heap allocations per request of the floor (counting malloc, c64, about $COUNT requests) =="
stat_of() { curl -s "http://127.0.0.1:$FLOOR_PORT/floor/stats" | awk -v k="$1" '$1 == k {print $2}'; }
for var in $VARIANTS; do
  if [[ $var == chat ]]; then path=/v1/chat/completions; s=0; else path=/v1/stream; s=1; fi
  r0=$(stat_of requests); a0=$(stat_of allocations); b0=$(stat_of bytes)
  fixed_run "http://127.0.0.1:$FLOOR_PORT$path" $s >"$WORK/alloc-$var.wrk"
  r1=$(stat_of requests); a1=$(stat_of allocations); b1=$(stat_of bytes)
  awk -v n="$var" -v r=$((r1 - r0)) -v a=$((a1 - a0)) -v b=$((b1 - b0)) \
    'BEGIN {printf "%-8s %10d requests %8.1f allocations %10.0f bytes per request\n", n, r, (r > 0 ? a / r : 0), (r > 0 ? b / r : 0)}'
done
echo
echo "== memory =="
echo "floor idle RSS after start: $((IDLE_RSS / 1024)) MB ($IDLE_RSS kB); after the samples: $(($(ps -o rss= -p $FLOOR_PID) / 1024)) MB"
cleanup
log "raw output in $OUT"
