#!/usr/bin/env bash
# Instructions the gateway runs per pass-through chat request: the real `zarvex gateway` (one
# worker, no idle polling) under callgrind in front of the bench-peers fake upstream, driven
# by a keep-alive client that sends chat.lua's request N times in a row over CONNS connections.
# Counting is zeroed after a warm-up of WARM requests, so the dump holds only the N requests.
# STREAM=1 asks for the fake upstream's 20-event stream (relayed chunked, read to its end);
# TRANSLATE=1 sends messages.lua's Anthropic-dialect request to /v1/messages in its place, so
# the OpenAI provider's answer is translated (with STREAM=1: event by event).
# ADMISSION=1 sends gateway_admission.sh's virtual key with its per-key rate limit (rpm and
# tpm) and per-org monthly budget against a redis-server of its own on REDIS_PORT; the
# totals then include the background thread's usage writes.
#   bench/gateway_callgrind.sh          (uses ./build; knobs below)
# Prints the events per request (Ir; with CACHE=on also the simulated D1 and LL misses) and
# the worker's costliest functions (bench/callgrind_top.py); the callgrind files stay in OUT.
set -uo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
PEERS="${PEERS:-$ROOT/../shared/bench-peers}"
N="${N:-4000}"
WARM="${WARM:-1000}"
CONNS="${CONNS:-1}"
CACHE="${CACHE:-off}"
TOP="${TOP:-40}"
STREAM="${STREAM:-0}"
TRANSLATE="${TRANSLATE:-0}"
ADMISSION="${ADMISSION:-0}"
REDIS_PORT="${REDIS_PORT:-26411}"
UP_PORT="${UP_PORT:-28090}"
GW_PORT="${GW_PORT:-28093}"
OUT="${OUT:-$(mktemp -d /tmp/gateway-callgrind.XXXXXX)}"
ZARVEX="${ZARVEX_BIN:-$BUILD/zarvex}"
for t in valgrind callgrind_control callgrind_annotate nginx python3 curl unshare; do
  command -v "$t" >/dev/null || { echo "missing: $t" >&2; exit 1; }
done
[[ $ADMISSION == 1 ]] && for t in redis-server redis-cli sha256sum; do
  command -v "$t" >/dev/null || { echo "missing: $t" >&2; exit 1; }
done
[[ -x $ZARVEX ]] || { echo "missing $ZARVEX: cmake --build build -j3 --target zarvex" >&2; exit 1; }
mkdir -p "$OUT/logs" "$OUT/tmp"
log() { printf '[gateway-callgrind %(%H:%M:%S)T] %s\n' -1 "$*" >&2; }
log "output in $OUT"

PIDS=()
stop_all() {
  local i
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    kill -TERM "${PIDS[i]}" 2>/dev/null
    wait "${PIDS[i]}" 2>/dev/null
  done
}
trap stop_all EXIT

# The fake upstream on a port of its own, so the script runs beside the load benchmarks.
sed "s/127.0.0.1:18090/127.0.0.1:$UP_PORT/" "$PEERS/upstream.conf" >"$OUT/upstream.conf"
nginx -p "$OUT/" -e logs/upstream-error.log -c "$OUT/upstream.conf" >"$OUT/logs/upstream.out" 2>&1 &
PIDS+=($!)

cat >"$OUT/gateway.toml" <<CONF
[[providers]]
name = "up"
kind = "openai"
api_base = "http://127.0.0.1:$UP_PORT$([[ $STREAM == 1 ]] && echo /stream)"
api_key = "sk-bench"

[[routes]]
model = "gpt-4o-mini"
targets = [{ provider = "up" }]

[queue]
enabled = false
CONF

# The key, limits and budget of gateway_admission.sh, against a redis-server of its own.
BEARER=sk-bench-peers-not-a-real-key
gw_env=()
redis_args=()
if [[ $ADMISSION == 1 ]]; then
  PEPPER=bench-pepper
  BEARER=sk-zarvex-bench-admission
  DIGEST=$(printf '%s\x1f%s' "$PEPPER" "$BEARER" | sha256sum | cut -d' ' -f1)
  cat >>"$OUT/gateway.toml" <<CONF

[[db_virtual_keys]]
id = "bench-key"
key_hash = "$DIGEST"
org_id = "bench-org"

[[model_prices]]
model = "gpt-4o-mini"
input_per_mtok = 0.15
output_per_mtok = 0.6

[[rate_limits]]
id = "bench-key"
scope = "key"
rpm = 4000000000
tpm = 4000000000

[[budgets]]
id = "bench-org"
scope = "org"
limit_usd = 1000000000.0
period = "monthly"
CONF
  ss -Hltn "sport = :$REDIS_PORT" | grep -q . && { log "port $REDIS_PORT is taken"; exit 1; }
  redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save '' --appendonly no --dir "$OUT/tmp" \
    >"$OUT/logs/redis.out" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 50); do redis-cli -p "$REDIS_PORT" ping 2>/dev/null | grep -q PONG && break; sleep 0.1; done
  gw_env=(env "ZARVEX_KEY_PEPPER=$PEPPER")
  redis_args=(--redis-url "redis://127.0.0.1:$REDIS_PORT/0")
fi

cg_opts=(--tool=callgrind --callgrind-out-file="$OUT/callgrind.out.%p" --dump-instr=no --separate-threads=yes)
[[ $CACHE == on ]] && cg_opts+=(--cache-sim=yes)
# One CPU gives one worker. A CPU quota seen in the cgroup turns the worker's idle polling off,
# whose spinning would otherwise count as the request's work.
"$ROOT/bench/without_idle_poll.sh" taskset -c "${CPU:-0}" \
  "${gw_env[@]}" valgrind "${cg_opts[@]}" "$ZARVEX" gateway --config "$OUT/gateway.toml" --host 127.0.0.1 \
  --port "$GW_PORT" "${redis_args[@]}" >"$OUT/logs/gateway.out" 2>&1 &
GW_PID=$!
PIDS+=("$GW_PID")
for ((i = 0; i < 600; i++)); do
  curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$GW_PORT/healthz" && break
  kill -0 "$GW_PID" 2>/dev/null || { log "gateway exited (see $OUT/logs)"; exit 1; }
  sleep 0.2
done
# The wrapper execs into unshare, bash, taskset and valgrind in turn: one PID throughout.
VG_PID=$GW_PID

cat >"$OUT/client.py" <<'PY'
import socket, sys, threading
port, count, conns, stream, translate = (int(a) for a in sys.argv[1:6])
bearer = sys.argv[7]
def lua_string(name):
    # The concatenated Lua string literals of the request script's variable `name`.
    import re
    text = open(sys.argv[6]).read()
    m = re.search(r'local ' + name + r' = ((?:"[^"]*"\s*(?:\.\.\s*)?)+)', text)
    return "".join(re.findall(r'"([^"]*)"', m.group(1)))
flag = ',"stream":true' if stream else ',"stream":false'
if translate:
    path, extra = "/v1/messages", "anthropic-version: 2023-06-01\r\n"
    body = ('{"model":"gpt-4o-mini","system":"' + lua_string("system_msg") + '","messages":['
            '{"role":"user","content":"' + lua_string("user_msg") + '"},'
            '{"role":"assistant","content":"' + lua_string("assistant_msg") + '"}],'
            '"temperature":0.2,"max_tokens":256,"metadata":{"user_id":"bench-peers"}' + flag + '}').encode()
else:
    path, extra = "/v1/chat/completions", "x-portkey-provider: openai\r\nx-portkey-custom-host: http://127.0.0.1:18090/v1\r\n"
    body = ('{"model":"gpt-4o-mini","messages":['
            '{"role":"system","content":"' + lua_string("system_msg") + '"},'
            '{"role":"user","content":"' + lua_string("user_msg") + '"},'
            '{"role":"assistant","content":"' + lua_string("assistant_msg") + '"}],'
            '"temperature":0.2,"max_tokens":256,"user":"bench-peers"' + flag + '}').encode()
head = ("POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
        "Content-Length: %d\r\nContent-Type: application/json\r\nAccept: %s\r\n"
        "Authorization: Bearer %s\r\n%s\r\n"
        % (path, port, len(body), "text/event-stream" if stream else "application/json", bearer, extra)).encode()
request = head + body
failed = []
def chunked_end(buf, pos):
    # The offset after a complete chunked body starting at pos, or -1 while it is incomplete.
    while True:
        eol = buf.find(b"\r\n", pos)
        if eol < 0: return -1
        size = int(buf[pos:eol].split(b";", 1)[0], 16)
        if size == 0:
            end = buf.find(b"\r\n\r\n", eol)  # no trailers expected: the empty line follows
            return -1 if end < 0 else end + 4
        pos = eol + 2 + size + 2
        if pos > len(buf): return -1
def run(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    buf = b""
    for _ in range(n):
        s.sendall(request)
        while True:
            end = buf.find(b"\r\n\r\n")
            if end >= 0:
                h = buf[:end].decode("latin-1")
                lines = [l.lower() for l in h.split("\r\n")]
                length = next((int(l.split(":", 1)[1]) for l in lines if l.startswith("content-length:")), None)
                if length is not None:
                    done = end + 4 + length if len(buf) >= end + 4 + length else -1
                elif any(l.startswith("transfer-encoding:") and "chunked" in l for l in lines):
                    done = chunked_end(buf, end + 4)
                else:
                    raise SystemExit("answer without a length: " + lines[0])
                if done >= 0:
                    if not h.startswith("HTTP/1.1 200"): failed.append(h.split("\r\n")[0])
                    elif stream and b"data: " not in buf[end + 4:done]: failed.append("no events")
                    buf = buf[done:]
                    break
            chunk = s.recv(65536)
            if not chunk: raise SystemExit("connection closed")
            buf += chunk
    s.close()
threads = [threading.Thread(target=run, args=(count // conns + (i < count % conns),)) for i in range(conns)]
for t in threads: t.start()
for t in threads: t.join()
if failed: raise SystemExit("%d failed, first: %s" % (len(failed), failed[0]))
PY
script="$PEERS/chat.lua"
[[ $TRANSLATE == 1 ]] && script="$ROOT/bench/messages.lua"
client() { python3 "$OUT/client.py" "$GW_PORT" "$1" "$CONNS" "$STREAM" "$TRANSLATE" "$script" "$BEARER"; }

log "warm-up: $WARM requests"
client "$WARM" || exit 1
callgrind_control -z "$VG_PID" >/dev/null
[[ $ADMISSION == 1 ]] && redis-cli -p "$REDIS_PORT" config resetstat >/dev/null
log "measured: $N requests over $CONNS connection(s)"
client "$N" || exit 1
callgrind_control -d "measured" "$VG_PID" >/dev/null
# One file per thread (--separate-threads): the totals add up, the worker's is profiled.
for ((i = 0; i < 50; i++)); do
  dumps=("$OUT"/callgrind.out."$VG_PID".1*)
  [[ -s ${dumps[0]} ]] && ! grep -L '^summary:' "${dumps[@]}" | grep -q . && break
  sleep 0.2
done
dump=$(ls -S "${dumps[@]}" | head -1)
[[ $ADMISSION == 1 ]] && log "redis over the measured requests: $(redis-cli -p "$REDIS_PORT" info commandstats |
  grep -E '^cmdstat_' | cut -d, -f1 | tr '\r\n' '  ')"
events=$(sed -n 's/^events: //p' "$dump")
echo
echo "== per request ($N requests, $CONNS connection(s), STREAM=$STREAM TRANSLATE=$TRANSLATE ADMISSION=$ADMISSION; all threads, then the worker's $dump) =="
for f in all "$dump"; do
  files=("$f")
  [[ $f == all ]] && files=("${dumps[@]}")
  sed -n 's/^summary: //p' "${files[@]}" | awk -v n="$N" -v ev="$events" -v name="$(basename "$f")" '
    { for (i = 1; i <= NF; i++) t[i] += $i }
    END { k = split(ev, e, " "); for (i = 1; i <= k; i++) printf "%-24s %-6s %12.0f\n", name, e[i], t[i] / n }'
done
echo
python3 "$ROOT/bench/callgrind_top.py" "$dump" "$N" "$TOP" >"$OUT/top.txt"
echo "self: $OUT/self.txt, inclusive: $OUT/inclusive.txt"
