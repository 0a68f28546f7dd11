#!/usr/bin/env bash
# Three `zarvex gateway` nodes managed by one `zarvex control`, sharing one redis-server, with
# a small scripted upstream: wrk loads the three nodes at once with one rate-limited key, then
# a route is added to the control plane's file and the control plane restarted.
#   bench/multi_gateway.sh   (uses ./build; knobs below)
# Prints the admitted and refused totals (per node, and the shared Redis counter) against the
# per-minute limit, and the time the new route took to answer on every node. Everything runs
# on loopback on free ports; every process started here is stopped on exit.
set -uo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
ZARVEX="${ZARVEX_BIN:-$BUILD/zarvex}"
RPM="${RPM:-2000}"            # the key's requests-per-minute limit
DURATION="${DURATION:-10}"    # seconds of load (kept inside one clock minute)
CONNS="${CONNS:-16}"          # wrk connections per node
THREADS="${THREADS:-2}"       # wrk threads per node
POLL_SECS="${POLL_SECS:-3600}" # the nodes' poll interval: only the change notice is fast
KEEP="${KEEP:-0}"             # 1 keeps the output folder (logs, configs)

for tool in "$ZARVEX" redis-server redis-cli wrk curl python3 ss sha256sum; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
(( DURATION >= 1 && DURATION <= 40 )) || { echo "DURATION must be 1 to 40 seconds" >&2; exit 1; }

OUT="$(mktemp -d /tmp/multi-gateway.XXXXXX)"
PIDS=()
log() { printf '[multi-gateway %(%H:%M:%S)T] %s\n' -1 "$*" >&2; }
cleanup() {
  local pid left
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  # A gateway with a Redis URL can take its whole shutdown grace to stop: 5 s, then SIGKILL.
  for _ in $(seq 50); do
    left=0
    for pid in "${PIDS[@]}"; do kill -0 "$pid" 2>/dev/null && left=1; done
    (( left )) || break
    sleep 0.1
  done
  for pid in "${PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  if [[ $KEEP == 1 ]]; then log "output kept in $OUT"; else rm -rf "$OUT"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A loopback port below the ephemeral range that nothing listens on and this run has not taken.
TAKEN=" "
free_port() {
  local low p
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range
  for _ in $(seq 200); do
    p=$((10000 + RANDOM % (low - 10000)))
    [[ $TAKEN == *" $p "* ]] && continue
    [[ -z $(ss -Htln "sport = :$p") ]] || continue
    TAKEN+="$p "
    echo "$p"
    return 0
  done
  echo "no free port" >&2
  return 1
}
# Waits up to $2 seconds for `curl $1` to succeed.
wait_http() {
  local end=$((SECONDS + $2))
  until curl -fsS -o /dev/null --max-time 1 "$1" 2>/dev/null; do
    (( SECONDS >= end )) && return 1
    sleep 0.1
  done
}
digest() { printf '%s\x1f%s' "$1" "$2" | sha256sum | cut -c1-64; }

UP_PORT=$(free_port) && REDIS_PORT=$(free_port) && CPORT=$(free_port) || exit 1
NODES=()
for i in 0 1 2; do NODES+=("$(free_port)") || exit 1; done
REDIS_URL="redis://127.0.0.1:$REDIS_PORT/0"
PEPPER="pep-bench"
KEY="sk-bench"      # rate-limited: the load
PROBE_KEY="sk-probe" # unlimited: the config-change probe

# The upstream: one fixed chat completion, HTTP/1.1 keep-alive.
cat >"$OUT/upstream.py" <<'PY'
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
BODY = (b'{"choices":[{"finish_reason":"stop","index":0,"message":{"content":"hi","role":"assistant"}}],'
        b'"created":1,"id":"chatcmpl-1","model":"m","object":"chat.completion",'
        b'"usage":{"completion_tokens":1,"prompt_tokens":3,"total_tokens":4}}')
class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        self.rfile.read(int(self.headers.get("content-length", 0)))
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)
    def log_message(self, *args):
        pass
ThreadingHTTPServer.daemon_threads = True
ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
PY

write_control_config() {  # extra TOML appended
  cat >"$OUT/control.toml" <<CONF
[server]
key_pepper = "$PEPPER"
require_auth = true

[[providers]]
name = "up"
kind = "openai"
api_key = "sk-up"
api_base = "http://127.0.0.1:$UP_PORT"

[[routes]]
model = "m"
targets = [{ provider = "up" }]

[[db_virtual_keys]]
key_hash = "$(digest "$PEPPER" "$KEY")"
id = "k-bench"

[[db_virtual_keys]]
key_hash = "$(digest "$PEPPER" "$PROBE_KEY")"
id = "k-probe"

[[rate_limits]]
scope = "key"
id = "k-bench"
rpm = $RPM
$1
CONF
}

start_control() {
  ZARVEX_ADMIN_TOKEN=adm-bench ZARVEX_INTERNAL_TOKEN=int-bench NO_COLOR=1 \
    "$ZARVEX" control --host 127.0.0.1 --port "$CPORT" --config "$OUT/control.toml" --ui-dir "$OUT/no-ui" \
    --redis-url "$REDIS_URL" >>"$OUT/control.log" 2>&1 &
  CONTROL_PID=$!
  PIDS+=("$CONTROL_PID")
}

log "output in $OUT"
python3 "$OUT/upstream.py" "$UP_PORT" >"$OUT/upstream.log" 2>&1 &
PIDS+=($!)
redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save "" --appendonly no --dir "$OUT" \
  --logfile "$OUT/redis.log" --daemonize no &
PIDS+=($!)
write_control_config ""
for _ in $(seq 100); do redis-cli -p "$REDIS_PORT" ping >/dev/null 2>&1 && break; sleep 0.1; done
start_control
wait_http "http://127.0.0.1:$CPORT/healthz" 15 || { log "control plane did not start"; cat "$OUT/control.log" >&2; exit 1; }
: >"$OUT/gateway.toml"  # the nodes take everything from the snapshot
for i in 0 1 2; do
  ZARVEX_NODE_ID="gw-$i" NO_COLOR=1 "$ZARVEX" gateway --config "$OUT/gateway.toml" --host 127.0.0.1 --port "${NODES[$i]}" \
    --snapshot-url "http://127.0.0.1:$CPORT/internal/snapshot" --snapshot-poll-secs "$POLL_SECS" \
    --redis-url "$REDIS_URL" --internal-token int-bench >"$OUT/gw-$i.log" 2>&1 &
  PIDS+=($!)
done

chat() {  # node-port model -> status
  curl -s -o /dev/null -w '%{http_code}' --max-time 2 -X POST "http://127.0.0.1:$1/v1/chat/completions" \
    -H 'content-type: application/json' -H "authorization: Bearer $PROBE_KEY" \
    -d "{\"model\":\"$2\",\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}]}"
}
metric() {  # node-port name
  curl -fsS --max-time 1 "http://127.0.0.1:$1/metrics" 2>/dev/null | awk -v n="$2" '$1 == n { print $2 }'
}
for i in 0 1 2; do
  end=$((SECONDS + 20))
  until [[ -n $(metric "${NODES[$i]}" zarvex_config_version) && $(metric "${NODES[$i]}" zarvex_config_version) != 0 ]] &&
        grep -q "subscribed to config change notices" "$OUT/gw-$i.log"; do
    (( SECONDS >= end )) && { log "gw-$i did not take the snapshot"; cat "$OUT/gw-$i.log" >&2; exit 1; }
    sleep 0.1
  done
done
log "three nodes follow the control plane (ports ${NODES[*]})"

# --- rate limit under load ---------------------------------------------------------------
cat >"$OUT/chat.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"model":"m","messages":[{"role":"user","content":"hi"}]}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer $KEY"
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) ok = 0; limited = 0; other = 0 end
function response(status, headers, body)
  if status == 200 then ok = ok + 1 elseif status == 429 then limited = limited + 1 else other = other + 1 end
end
function done(summary, latency, requests)
  local o, l, x = 0, 0, 0
  for _, t in ipairs(threads) do o = o + t:get("ok"); l = l + t:get("limited"); x = x + t:get("other") end
  io.write(string.format("counts %d %d %d\n", o, l, x))
end
LUA
# The sliding window weighs the previous minute: keep the whole load inside one clock minute.
while (( $(date +%s) % 60 > 58 - DURATION )); do sleep 0.5; done
log "load: ${DURATION}s, $CONNS connections on each node, limit $RPM/min"
for i in 0 1 2; do
  timeout $((DURATION + 15)) wrk -t "$THREADS" -c "$CONNS" -d "${DURATION}s" -s "$OUT/chat.lua" \
    "http://127.0.0.1:${NODES[$i]}/v1/chat/completions" >"$OUT/wrk-$i.txt" 2>&1 &
  WRK[$i]=$!
  PIDS+=("${WRK[$i]}")
done
for i in 0 1 2; do wait "${WRK[$i]}"; done

total_ok=0 total_limited=0 total_other=0
for i in 0 1 2; do
  read -r ok limited other < <(awk '$1 == "counts" { print $2, $3, $4 }' "$OUT/wrk-$i.txt")
  [[ -n ${ok:-} ]] || { log "wrk on gw-$i printed no counts"; cat "$OUT/wrk-$i.txt" >&2; exit 1; }
  printf 'gw-%d: admitted %d, refused 429 %d, other %d\n' "$i" "$ok" "$limited" "$other"
  total_ok=$((total_ok + ok)) total_limited=$((total_limited + limited)) total_other=$((total_other + other))
done
counter=0
for k in $(redis-cli -p "$REDIS_PORT" --scan --pattern 'zarvex:rl:key:k-bench:req:*'); do
  counter=$((counter + $(redis-cli -p "$REDIS_PORT" GET "$k")))
done
printf 'total: admitted %d of limit %d (shared counter %d), refused 429 %d, other %d\n' \
  "$total_ok" "$RPM" "$counter" "$total_limited" "$total_other"
if (( total_ok <= RPM )); then
  echo "rate limit held across the three nodes"
else
  # Check and count are two round trips: requests checked at the same instant all pass.
  echo "rate limit overshot by $((total_ok - RPM)) (requests admitted in the same instant on the nodes)"
fi

# --- a configuration change --------------------------------------------------------------
for i in 0 1 2; do
  [[ $(chat "${NODES[$i]}" m2) == 404 ]] || log "gw-$i already answers m2?"
done
before=$(metric "${NODES[0]}" zarvex_config_version)
kill -TERM "$CONTROL_PID"
wait "$CONTROL_PID" 2>/dev/null
write_control_config $'\n[[routes]]\nmodel = "m2"\ntargets = [{ provider = "up" }]'
t0=$(date +%s%N)
start_control
wait_http "http://127.0.0.1:$CPORT/healthz" 15 || { log "control plane did not restart"; exit 1; }
t_ready=$(date +%s%N)
# One probe loop per node, all at once, each bounded to 30 s.
for i in 0 1 2; do
  (
    end=$((SECONDS + 30))
    until [[ $(chat "${NODES[$i]}" m2) == 200 ]]; do
      (( SECONDS >= end )) && exit 1
      sleep 0.01
    done
    date +%s%N >"$OUT/arrived-$i"
  ) &
  PROBE[$i]=$!
  PIDS+=("${PROBE[$i]}")
done
declare -a arrived
for i in 0 1 2; do
  if ! wait "${PROBE[$i]}"; then
    log "the new route never reached gw-$i within 30 s"
    tail -n 20 "$OUT/gw-$i.log" >&2
    exit 1
  fi
  arrived[$i]=$(<"$OUT/arrived-$i")
done
after=$(metric "${NODES[0]}" zarvex_config_version)
printf 'config change (version %s -> %s, poll interval %ss): control plane ready %d ms after its start\n' \
  "$before" "$after" "$POLL_SECS" $(((t_ready - t0) / 1000000))
for i in 0 1 2; do
  printf 'gw-%d answers the new route %d ms after the control plane started, %d ms after it was ready\n' \
    "$i" $(((arrived[i] - t0) / 1000000)) $(((arrived[i] - t_ready) / 1000000))
done
